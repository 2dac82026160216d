# The program ended by SIGTERM, SIGINT and SIGHUP while the viewer holds keys and a button: under
# a private X server with a window manager and a private keyring (for the installed host), the
# held keys and buttons read with x_probe.
if(TARGET ostrane-velloq AND TARGET ov_platform_webrtc AND TARGET ov_x_probe)
  add_test(NAME signals_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-keyring.sh --
            ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh --wm --screen 1280x1024x24
            node ${CMAKE_CURRENT_SOURCE_DIR}/signals_e2e.test.mjs)
  set_tests_properties(signals_e2e PROPERTIES LABELS "e2e;input" TIMEOUT 600 COST 60
    ENVIRONMENT "OV_PROGRAM=$<TARGET_FILE:ostrane-velloq>;OV_X_PROBE=$<TARGET_FILE:ov_x_probe>;OV_SOURCE_DIR=${PROJECT_SOURCE_DIR};OV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/signals-e2e")
endif()
