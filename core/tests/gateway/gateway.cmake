# The gateway: server, route table, dispatch and the two endpoints.
korv_test(server_test server server_test.cpp server_frame_test.cpp)
korv_test(dispatch_test dispatch dispatch_test.cpp)
korv_test(endpoints_test server messages_test.cpp responses_endpoint_test.cpp)
korv_test(hardening_test server hardening_test.cpp)
korv_test(passthrough_test dispatch passthrough_test.cpp)
korv_test(replies_test server provider_texts_test.cpp bodyless_replies_test.cpp unusable_streams_test.cpp)
korv_test(kept_connection_test dispatch kept_connection_test.cpp)
