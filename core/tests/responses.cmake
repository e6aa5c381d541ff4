korv_test(responses_test responses
  responses_request_test.cpp
  responses_events_test.cpp
  responses_stream_test.cpp
  responses_roundtrip_test.cpp)
