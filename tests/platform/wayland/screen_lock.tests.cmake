# The locked screen ends a session: the lock state GNOME publishes, read from a stand-in for its
# screen saver (plain mutter has none) on the headless GNOME desktop, and a session through
# mutter ended by it.
if(TARGET ov_platform_wayland)
  add_executable(wayland_screen_lock_tests screen_lock_test.cpp)
  target_link_libraries(wayland_screen_lock_tests PRIVATE ov_platform_wayland GTest::gtest
    ov_gtest_main PkgConfig::OV_TEST_GIO)
  add_test(NAME wayland_screen_lock_tests
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wayland.sh
            $<TARGET_FILE:wayland_screen_lock_tests>)
  set_tests_properties(wayland_screen_lock_tests PROPERTIES LABELS wayland TIMEOUT 180
    ENVIRONMENT "OV_SCREEN_SAVER_FIXTURE=${PROJECT_SOURCE_DIR}/tests/support/screen_saver_fixture.py")
endif()
