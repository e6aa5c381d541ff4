# Provider model lists and model tests.
korv_test(models_parse_test upstream models_parse_test.cpp)
korv_test(models_list_test upstream models_list_test.cpp)
korv_test(models_check_test upstream models_check_test.cpp)
korv_test(models_gateway_test upstream models_gateway_test.cpp)
korv_test(models_route_test upstream models_route_test.cpp)
