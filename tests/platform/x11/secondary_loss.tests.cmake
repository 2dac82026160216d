# One of our own secondary X connections (the clipboard's) dropped by the server: only the
# clipboard stops; the X server itself going away still ends the process.
add_executable(x11_secondary_loss_tests secondary_loss_test.cpp)
target_include_directories(x11_secondary_loss_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(x11_secondary_loss_tests PRIVATE ov_platform_x11_clipboard ov_platform_x11
  PkgConfig::OV_TEST_X11 GTest::gtest ov_gtest_main)
add_test(NAME x11_secondary_loss_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh $<TARGET_FILE:x11_secondary_loss_tests>)
set_tests_properties(x11_secondary_loss_tests PROPERTIES LABELS clipboard TIMEOUT 120)
