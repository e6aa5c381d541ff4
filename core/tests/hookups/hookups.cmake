# The client-app hookups (Claude Code, Codex, Claude Desktop), run in
# temporary homes.
korv_test(codex_test codex codex_test.cpp codex_catalog_test.cpp)
korv_test(desktop_test desktop
  desktop_test.cpp
  desktop_profile_test.cpp
  claude_code_test.cpp)
