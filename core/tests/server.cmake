korv_test(server_test server server_test.cpp server_frame_test.cpp)
