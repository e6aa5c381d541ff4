# Base: JSON, text, ids, paths, child processes, the async lock and channel,
# the TOML editor.
korv_test(json_test json json_test.cpp json_reader_test.cpp text_test.cpp json_rewrite_test.cpp)
# node checks that the synthetic request is spelled as Node clients spell it.
find_program(KORV_NODE node)
if(KORV_NODE)
  target_compile_definitions(json_test PRIVATE KORV_NODE="${KORV_NODE}")
endif()
korv_test(ids_test config ids_test.cpp)
korv_test(paths_test config paths_test.cpp)
korv_test(async_mutex_test config async_mutex_test.cpp)
korv_test(channel_test server channel_test.cpp)
korv_test(process_test desktop process_test.cpp)
# The TOML editor checks itself against toml++ (tests only; it never writes
# a file).
korv_test(toml_edit_test codex toml_edit_test.cpp)
