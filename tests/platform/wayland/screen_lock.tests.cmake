# The locked screen ends a session: the lock state GNOME publishes, read from a stand-in for its
# screen saver on the headless desktop with plain mutter (which has no lock screen), and from
# gnome-shell's own lock screen (with-wayland.sh --shell); a session through mutter ended by it.
if(TARGET ov_platform_wayland)
  add_executable(wayland_screen_lock_tests screen_lock_test.cpp)
  target_link_libraries(wayland_screen_lock_tests PRIVATE ov_platform_wayland GTest::gtest
    ov_gtest_main PkgConfig::OV_TEST_GIO)
  add_test(NAME wayland_screen_lock_tests
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wayland.sh
            $<TARGET_FILE:wayland_screen_lock_tests> --gtest_filter=-*TheShells*)
  set_tests_properties(wayland_screen_lock_tests PROPERTIES LABELS wayland TIMEOUT 180
    ENVIRONMENT "OV_SCREEN_SAVER_FIXTURE=${PROJECT_SOURCE_DIR}/tests/support/screen_saver_fixture.py")
  add_test(NAME wayland_shell_lock_tests
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wayland.sh --shell
            $<TARGET_FILE:wayland_screen_lock_tests> --gtest_filter=*TheShells*)
  set_tests_properties(wayland_shell_lock_tests PROPERTIES LABELS wayland TIMEOUT 180)
endif()
