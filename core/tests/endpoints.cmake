korv_test(endpoints_test server channel_test.cpp messages_test.cpp responses_endpoint_test.cpp)
