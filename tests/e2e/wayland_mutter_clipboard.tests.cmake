# Copy and paste on GNOME Wayland through mutter's remote-desktop session, end to end: a GTK
# program on the Wayland display and xclip on Xwayland on one side, the viewer in headless
# Chromium on the other.
if(TARGET ostrane-velloq AND TARGET ov_platform_webrtc AND TARGET ov_platform_wayland
   AND TARGET ov_gtk_file_clip)
  add_test(NAME wayland_mutter_clipboard_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wayland.sh --xwayland
            ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh --wm --screen 1280x1024x24
            node ${CMAKE_CURRENT_SOURCE_DIR}/wayland_mutter_clipboard_e2e.test.mjs)
  set_tests_properties(wayland_mutter_clipboard_e2e PROPERTIES LABELS "wayland;e2e;clipboard"
    TIMEOUT 300 COST 45
    ENVIRONMENT "OV_PROGRAM=$<TARGET_FILE:ostrane-velloq>;OV_SOURCE_DIR=${PROJECT_SOURCE_DIR};OV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/wayland-mutter-clipboard-e2e;OV_GTK_FILE_CLIP=$<TARGET_FILE:ov_gtk_file_clip>")
endif()
