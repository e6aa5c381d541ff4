# Client tests: the real Claude Code and Codex command-line clients (pinned
# in clients/package.json, installed by scripts/install-deps) against the
# real gateway with the scripted fake provider behind it.
add_executable(clients_test
  clients/client_run.cpp clients/client_fixture.cpp
  clients/client_run_test.cpp clients/codex_client_test.cpp clients/claude_client_test.cpp)
target_compile_options(clients_test PRIVATE ${KORV_WARNINGS})
target_link_libraries(clients_test PRIVATE korv-testsupport GTest::gtest_main)

find_program(KORV_NODE node)
# Each client run has its own time limit well inside this one.
gtest_discover_tests(clients_test
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS clients TIMEOUT 300
  ENVIRONMENT "KORV_CLIENTS_BIN=${CMAKE_CURRENT_SOURCE_DIR}/clients/node_modules/.bin;KORV_NODE=${KORV_NODE};NO_PROXY=127.0.0.1,localhost;HTTP_PROXY=;HTTPS_PROXY=;http_proxy=;https_proxy=")
