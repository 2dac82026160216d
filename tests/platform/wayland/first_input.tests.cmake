# The first input of many quick sessions through mutter's remote desktop on the headless GNOME
# desktop: a click sent right after the first picture reaches the test window every time.
if(TARGET ov_platform_wayland AND TARGET ov_wayland_paint_window)
  add_executable(wayland_first_input_tests first_input_test.cpp)
  target_link_libraries(wayland_first_input_tests PRIVATE ov_platform_wayland GTest::gtest
    ov_gtest_main)
  add_test(NAME wayland_first_input_tests
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wayland.sh
            $<TARGET_FILE:wayland_first_input_tests>)
  set_tests_properties(wayland_first_input_tests PROPERTIES LABELS "wayland;input" TIMEOUT 180
    ENVIRONMENT "OV_PAINT_WINDOW=$<TARGET_FILE:ov_wayland_paint_window>")
endif()
