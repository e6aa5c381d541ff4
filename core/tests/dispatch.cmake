korv_test(http_client_test dispatch http_client_test.cpp)
korv_test(upstream_test dispatch upstream_test.cpp)
korv_test(dispatch_test dispatch dispatch_test.cpp)
