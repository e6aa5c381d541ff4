# The converters between the Anthropic, Chat Completions and Responses forms.
korv_test(translate_test translate
  translate_shared_test.cpp
  translate_request_test.cpp
  translate_reply_test.cpp
  translate_stream_test.cpp
  translate_odd_input_test.cpp)
korv_test(responses_test responses
  responses_request_test.cpp
  responses_events_test.cpp
  responses_stream_test.cpp
  responses_roundtrip_test.cpp
  chat_to_responses_test.cpp)
