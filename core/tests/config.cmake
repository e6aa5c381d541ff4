korv_test(ids_test config ids_test.cpp)
korv_test(paths_test config paths_test.cpp)
korv_test(config_test config config_test.cpp config_lookup_test.cpp)
korv_test(route_test config route_test.cpp)
