# The portal road on a headless Plasma desktop (tests/support/with-kwin.sh: KWin 6, the portal
# and its KDE backend), where the backend's dialog is answered over the accessibility bus by
# tests/support/kde_portal_robot.py. Registered where KWin 6, xdg-desktop-portal-kde and the
# robot's Atspi bindings are found; OV_REQUIRE_PLASMA (set by scripts/debian13) makes a missing
# piece fail the configure step instead.
option(OV_REQUIRE_PLASMA "Fail the configure step where the Plasma desktop tests cannot run" OFF)

find_program(OV_KWIN_WAYLAND kwin_wayland)
find_program(OV_PORTAL_KDE xdg-desktop-portal-kde
  PATHS /usr/libexec /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libexec NO_DEFAULT_PATH)
set(_ov_plasma_missing "")
if(NOT TARGET ov_platform_wayland OR NOT TARGET ov_wayland_paint_window)
  list(APPEND _ov_plasma_missing "the Wayland backend and its test window")
endif()
if(OV_KWIN_WAYLAND)
  execute_process(COMMAND ${OV_KWIN_WAYLAND} --version OUTPUT_VARIABLE _ov_kwin_version
    ERROR_QUIET TIMEOUT 20)
  string(REGEX MATCH "[0-9]+\\.[0-9]+(\\.[0-9]+)?" _ov_kwin_version "${_ov_kwin_version}")
  if(NOT _ov_kwin_version OR _ov_kwin_version VERSION_LESS 6)
    list(APPEND _ov_plasma_missing "kwin_wayland 6 or later (found '${_ov_kwin_version}')")
  endif()
else()
  list(APPEND _ov_plasma_missing "kwin_wayland")
endif()
if(NOT OV_PORTAL_KDE)
  list(APPEND _ov_plasma_missing "xdg-desktop-portal-kde")
endif()
execute_process(COMMAND python3 -c "import gi; gi.require_version('Atspi', '2.0')"
  RESULT_VARIABLE _ov_atspi ERROR_QUIET OUTPUT_QUIET)
if(NOT _ov_atspi EQUAL 0)
  list(APPEND _ov_plasma_missing "Python's Atspi bindings (gir1.2-atspi-2.0)")
endif()

if(_ov_plasma_missing)
  if(OV_REQUIRE_PLASMA)
    message(FATAL_ERROR "The Plasma desktop tests need: ${_ov_plasma_missing}")
  endif()
  message(STATUS "Plasma desktop tests left out; missing: ${_ov_plasma_missing}")
else()
  add_executable(kde_portal_tests kde_portal_test.cpp)
  target_link_libraries(kde_portal_tests PRIVATE ov_platform_wayland GTest::gtest ov_gtest_main)
  add_test(NAME kde_portal_tests
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-kwin.sh $<TARGET_FILE:kde_portal_tests>)
  set_tests_properties(kde_portal_tests PROPERTIES LABELS "wayland;debian13;input" TIMEOUT 240
    ENVIRONMENT "OV_KDE_ROBOT=${PROJECT_SOURCE_DIR}/tests/support/kde_portal_robot.py;OV_PAINT_WINDOW=$<TARGET_FILE:ov_wayland_paint_window>")
endif()
