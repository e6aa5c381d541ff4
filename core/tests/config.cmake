korv_test(ids_test config ids_test.cpp)
