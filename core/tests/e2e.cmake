# End-to-end tests: the official SDKs (Node, pinned in e2e/package.json) as
# clients of the real gateway with the fake provider behind it.
add_executable(korv-e2e-fixture e2e/gateway_fixture.cpp)
target_compile_options(korv-e2e-fixture PRIVATE ${KORV_WARNINGS})
target_link_libraries(korv-e2e-fixture PRIVATE korv-testsupport)

find_program(KORV_NODE node)
if(KORV_NODE)
  foreach(suite messages responses)
    add_test(NAME e2e_${suite}
      COMMAND ${KORV_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${suite}.test.mjs
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
    set_tests_properties(e2e_${suite} PROPERTIES LABELS e2e TIMEOUT 180
      ENVIRONMENT "KORV_E2E_FIXTURE=$<TARGET_FILE:korv-e2e-fixture>;NO_PROXY=127.0.0.1,localhost;HTTP_PROXY=;HTTPS_PROXY=;http_proxy=;https_proxy=")
  endforeach()
endif()
