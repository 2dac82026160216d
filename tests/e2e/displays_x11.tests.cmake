# The X screen resized mid-session (RandR on a resizable Xephyr nested in Xvfb): the viewer gets
# the new display list and a picture at the new size.
if(TARGET ostrane-velloq AND TARGET ov_platform_webrtc AND TARGET ov_x_probe)
  add_test(NAME displays_x11_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh --screen 1600x1200x24
            node ${CMAKE_CURRENT_SOURCE_DIR}/displays_x11_e2e.test.mjs)
  set_tests_properties(displays_x11_e2e PROPERTIES LABELS "e2e;screen" TIMEOUT 300 COST 30
    ENVIRONMENT "OV_PROGRAM=$<TARGET_FILE:ostrane-velloq>;OV_X_PROBE=$<TARGET_FILE:ov_x_probe>;OV_SOURCE_DIR=${PROJECT_SOURCE_DIR};OV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/displays-x11-e2e")
endif()
