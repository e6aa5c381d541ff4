korv_test(desktop_test desktop
  process_test.cpp
  desktop_test.cpp
  desktop_profile_test.cpp
  claude_code_test.cpp)
