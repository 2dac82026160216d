# RandR screen changes on a resizable Xephyr nested in Xvfb: counted by the desktop, told by a
# waiting grabber, listed at the new size.
add_executable(x11_displays_tests displays_test.cpp)
target_link_libraries(x11_displays_tests PRIVATE ov_platform_x11 GTest::gtest ov_gtest_main)
add_test(NAME x11_displays_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh --screen 1600x1200x24
          $<TARGET_FILE:x11_displays_tests>)
set_tests_properties(x11_displays_tests PROPERTIES LABELS screen TIMEOUT 120)
