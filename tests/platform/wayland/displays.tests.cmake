# Displays that change mid-session on the headless GNOME desktop: a monitor mutter turns, whose
# stream is renegotiated, listed and grabbed at its new size.
if(TARGET ov_platform_wayland)
  add_executable(wayland_displays_tests displays_test.cpp)
  target_link_libraries(wayland_displays_tests PRIVATE ov_platform_wayland GTest::gtest
    ov_gtest_main PkgConfig::OV_TEST_GIO)
  add_test(NAME wayland_displays_tests
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wayland.sh
            $<TARGET_FILE:wayland_displays_tests>)
  set_tests_properties(wayland_displays_tests PROPERTIES LABELS "wayland;screen" TIMEOUT 180
    ENVIRONMENT "OV_PAINT_WINDOW=$<TARGET_FILE:ov_wayland_paint_window>")
endif()
