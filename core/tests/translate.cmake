korv_test(translate_test translate
  translate_shared_test.cpp
  translate_request_test.cpp
  translate_reply_test.cpp
  translate_stream_test.cpp
  translate_odd_input_test.cpp)
