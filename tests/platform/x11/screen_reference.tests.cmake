# The screen loop over the real grabber on a private 1920 × 1080 Xvfb: the frames carry exactly
# the changed blocks while the grabber's own picture is the only full copy of the last frame.
add_executable(x11_screen_reference_tests screen_reference_test.cpp)
target_include_directories(x11_screen_reference_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
  ${PROJECT_SOURCE_DIR}/tests/screen)
pkg_check_modules(OV_TEST_REFERENCE_JPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(x11_screen_reference_tests PRIVATE ov_screen ov_platform_x11
  PkgConfig::OV_TEST_X11 PkgConfig::OV_TEST_REFERENCE_JPEG GTest::gtest ov_gtest_main)
add_test(NAME x11_screen_reference_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh --screen 1920x1080x24
          $<TARGET_FILE:x11_screen_reference_tests>)
set_tests_properties(x11_screen_reference_tests PROPERTIES LABELS screen TIMEOUT 120)
