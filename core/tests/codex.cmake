# The TOML editor checks itself against toml++ (tests only; it never writes
# a file) and the Codex hookup runs in temporary homes.
korv_test(toml_edit_test codex toml_edit_test.cpp)
korv_test(codex_test codex codex_test.cpp codex_catalog_test.cpp)
