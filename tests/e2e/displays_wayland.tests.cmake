# A monitor turned mid-session on GNOME Wayland, through mutter's remote desktop: the viewer in
# headless Chromium gets the new display list and a picture at the new size.
if(TARGET ostrane-velloq AND TARGET ov_platform_webrtc AND TARGET ov_platform_wayland)
  add_test(NAME displays_wayland_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wayland.sh
            ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh --wm --screen 1280x1024x24
            node ${CMAKE_CURRENT_SOURCE_DIR}/displays_wayland_e2e.test.mjs)
  set_tests_properties(displays_wayland_e2e PROPERTIES LABELS "wayland;e2e" TIMEOUT 300 COST 40
    ENVIRONMENT "OV_PROGRAM=$<TARGET_FILE:ostrane-velloq>;OV_SOURCE_DIR=${PROJECT_SOURCE_DIR};OV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/displays-wayland-e2e")
endif()
