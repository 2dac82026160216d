# The Wayland grabber's wait for a change, ended by a wake-up, on the headless GNOME desktop.
if(TARGET ov_platform_wayland)
  add_executable(wayland_capture_wait_tests capture_wait_test.cpp)
  target_link_libraries(wayland_capture_wait_tests PRIVATE ov_platform_wayland GTest::gtest
    ov_gtest_main)
  add_test(NAME wayland_capture_wait_tests
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wayland.sh
            $<TARGET_FILE:wayland_capture_wait_tests>)
  set_tests_properties(wayland_capture_wait_tests PROPERTIES LABELS "wayland;screen" TIMEOUT 180)
endif()
