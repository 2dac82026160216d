# The way to the desktop when the session bus has mutter's remote desktop but it refuses: a
# fixture owns org.gnome.Mutter.RemoteDesktop on a private bus that starts nothing on demand.
if(TARGET ov_platform_wayland AND TARGET ov_frame)
  add_executable(wayland_mutter_fallback_tests wayland_mutter_fallback_test.cpp)
  target_link_libraries(wayland_mutter_fallback_tests PRIVATE ov_platform_wayland ov_frame
    GTest::gtest ov_gtest_main)
  add_test(NAME wayland_mutter_fallback_tests
    COMMAND dbus-run-session --config-file=${PROJECT_SOURCE_DIR}/tests/support/private-bus.conf --
            $<TARGET_FILE:wayland_mutter_fallback_tests>)
  set_tests_properties(wayland_mutter_fallback_tests PROPERTIES LABELS wayland TIMEOUT 120
    ENVIRONMENT "OV_MUTTER_REFUSES=${PROJECT_SOURCE_DIR}/tests/support/mutter_refuses.py")
endif()

# The real program on such a bus logs the way it takes and why.
if(TARGET ostrane-velloq AND TARGET ov_platform_wayland)
  add_test(NAME wayland_mutter_fallback_program
    COMMAND dbus-run-session --config-file=${PROJECT_SOURCE_DIR}/tests/support/private-bus.conf --
            ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh --wm
            ${CMAKE_CURRENT_SOURCE_DIR}/wayland_mutter_fallback_program_test.sh
            $<TARGET_FILE:ostrane-velloq> ${PROJECT_SOURCE_DIR}/tests/support/mutter_refuses.py)
  set_tests_properties(wayland_mutter_fallback_program PROPERTIES LABELS wayland TIMEOUT 120)
endif()
