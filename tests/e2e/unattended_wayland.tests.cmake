# The unattended road on GNOME through mutter's own remote-desktop interfaces: installed from the
# window on a private keyring on the Wayland desktop's bus, started from its sign-in entry, reached
# by device ID and password from Chromium with no click at the host, and ended by a locked screen.
if(TARGET ostrane-velloq AND TARGET ov_platform_webrtc AND TARGET ov_platform_wayland
   AND TARGET ov_wayland_paint_window)
  add_test(NAME unattended_wayland_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wayland.sh
            ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh --wm --screen 1280x1024x24
            node ${CMAKE_CURRENT_SOURCE_DIR}/unattended_wayland_e2e.test.mjs)
  set_tests_properties(unattended_wayland_e2e PROPERTIES LABELS "wayland;e2e;unattended"
    TIMEOUT 300 COST 45
    ENVIRONMENT "OV_PROGRAM=$<TARGET_FILE:ostrane-velloq>;OV_SOURCE_DIR=${PROJECT_SOURCE_DIR};OV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/unattended-wayland-e2e;OV_PAINT_WINDOW=$<TARGET_FILE:ov_wayland_paint_window>;OV_SCREEN_SAVER_FIXTURE=${PROJECT_SOURCE_DIR}/tests/support/screen_saver_fixture.py")
endif()
