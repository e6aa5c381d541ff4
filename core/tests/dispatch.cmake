korv_test(http_client_test dispatch http_client_test.cpp)
