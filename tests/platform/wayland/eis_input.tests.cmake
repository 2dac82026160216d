# Input through mutter's EIS socket on the headless GNOME desktop; only where libei is found
# (the Debian 13 root: mutter 48), since mutter 43 has no EIS.
pkg_check_modules(OV_TEST_LIBEI QUIET libei-1.0)
if(TARGET ov_platform_wayland AND TARGET ov_wayland_paint_window AND OV_TEST_LIBEI_FOUND)
  add_executable(wayland_eis_tests eis_input_test.cpp)
  target_link_libraries(wayland_eis_tests PRIVATE ov_platform_wayland GTest::gtest ov_gtest_main)
  add_test(NAME wayland_eis_tests
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wayland.sh
            $<TARGET_FILE:wayland_eis_tests>)
  set_tests_properties(wayland_eis_tests PROPERTIES LABELS "wayland;input;debian13" TIMEOUT 180
    ENVIRONMENT "OV_PAINT_WINDOW=$<TARGET_FILE:ov_wayland_paint_window>")
endif()
