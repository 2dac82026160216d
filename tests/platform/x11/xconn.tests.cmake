# The input's and the capture's own X connections dropped by the server: only that part stops,
# with a logged reason; the process and the other connections live on.
add_executable(x11_xconn_tests xconn_test.cpp)
target_include_directories(x11_xconn_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(x11_xconn_tests PRIVATE ov_platform_x11_input ov_platform_x11
  PkgConfig::OV_TEST_X11 GTest::gtest ov_gtest_main)
add_test(NAME x11_xconn_input_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh $<TARGET_FILE:x11_xconn_tests>
          --gtest_filter=*Input*:*OwnWindow*)
set_tests_properties(x11_xconn_input_tests PROPERTIES LABELS input TIMEOUT 120)
add_test(NAME x11_xconn_screen_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh $<TARGET_FILE:x11_xconn_tests>
          --gtest_filter=*Grabber*)
set_tests_properties(x11_xconn_screen_tests PROPERTIES LABELS screen TIMEOUT 120)
