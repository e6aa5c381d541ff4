korv_test(translate_test translate
  translate_shared_test.cpp)
