korv_test(json_test json json_test.cpp text_test.cpp)
