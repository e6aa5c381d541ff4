# Configuration, routes, keys and the secret store.
korv_test(config_test config config_test.cpp config_lookup_test.cpp)
korv_test(route_test config route_test.cpp)
# Keys on the in-memory store.
korv_test(keys_test config keys_test.cpp)

# The real Secret Service of the test session.
korv_test(secret_store_test secrets secret_store_test.cpp)
target_link_libraries(secret_store_test PRIVATE PkgConfig::LIBSECRET)

# Locks its keyring, so it gets a private session and keyring of its own.
add_executable(secret_store_locked_test ${CMAKE_CURRENT_LIST_DIR}/secret_store_locked_test.cpp)
target_compile_options(secret_store_locked_test PRIVATE ${KORV_WARNINGS})
target_link_libraries(secret_store_locked_test
  PRIVATE korv-testsupport GTest::gtest_main PkgConfig::LIBSECRET)
add_test(NAME SecretServiceLocked
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-test-session $<TARGET_FILE:secret_store_locked_test>)
set_tests_properties(SecretServiceLocked PROPERTIES LABELS secrets TIMEOUT 120)
