# Adds every listed subfolder that has a CMakeLists.txt, so that areas can land one at a time.
function(ov_add_present_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
      get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
      get_property(checked DIRECTORY ${dir} PROPERTY OV_TESTS_CHECKED)
      if(NOT "${tests}" STREQUAL "${checked}")
        message(FATAL_ERROR "${dir} adds tests after its last ov_check_tests() (or has none)")
      endif()
    endif()
  endforeach()
endfunction()

# Under LeakSanitizer a program that starts GTK needs the slow, exact unwinding at each
# allocation: Debian's desktop libraries have no frame pointers, so with the fast one a leak's
# stack ends before the named start-up function its suppression names. Only those programs
# pay for it.
if(OV_SANITIZE)
  set(OV_DESKTOP_LEAK_ENV "LSAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
else()
  set(OV_DESKTOP_LEAK_ENV "")
endif()

# Gives the tests `names` (in this directory) the exact unwinding of OV_DESKTOP_LEAK_ENV.
function(ov_desktop_leak_checks)
  if(OV_DESKTOP_LEAK_ENV)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION "${OV_DESKTOP_LEAK_ENV}")
  endif()
endfunction()

# ov_add_gtest(NAME name LABEL label SOURCES ... LIBS ... [TIMEOUT s] [ENVIRONMENT ...]
#              [DESKTOP])
# One test executable whose GoogleTest cases become ctest tests carrying the area label.
# DESKTOP: the program starts GTK (see OV_DESKTOP_LEAK_ENV).
function(ov_add_gtest)
  cmake_parse_arguments(T "DESKTOP" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(lock "")
  if(T_LABEL MATCHES "^(e2e|wayland)$")
    set(lock RESOURCE_LOCK ${OV_TIMED_LOCK})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock ov_gtest_main)
  # Small helpers every test may use (clocks, fixtures).
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  # An empty value would drop out of the list and shift the properties after it.
  set(environment "")
  if(T_ENVIRONMENT)
    set(environment ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_DESKTOP AND OV_DESKTOP_LEAK_ENV)
    list(APPEND environment ENVIRONMENT_MODIFICATION "${OV_DESKTOP_LEAK_ENV}")
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${environment}
               SKIP_REGULAR_EXPRESSION "OV-TEST-SKIPPED" ${lock}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Tests whose waits are timed (a real desktop, browser or server answering within a limit) take
# turns: two of them never share the machine, whatever -j says. Every test labelled e2e or
# wayland holds this lock, and any other test whose OV_TIMED property is set.
set(OV_TIMED_LOCK ov_timed_desktop)

# What a test prints when it skipped where skips are allowed: our GoogleTest main's line, and
# node's test runner's summary. ctest then reports the test as skipped, not passed.
set(OV_SKIPPED_MARKERS "OV-TEST-SKIPPED;# skipped [1-9]")

# Whether this configuration runs where a skip must fail (CI=true or OV_NO_SKIPS=1 when it was
# configured). The test programs check the same at run time; this also catches a skip printed by
# a program that does not.
if((DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false"
    AND NOT "$ENV{CI}" STREQUAL "0") OR "$ENV{OV_NO_SKIPS}" STREQUAL "1")
  set(OV_SKIPS_FAIL ON)
else()
  set(OV_SKIPS_FAIL OFF)
endif()

# A folder's tests that live in their own files beside its CMakeLists.txt (`<name>.tests.cmake`),
# in name order, so that separate suites of one folder can be added and changed apart.
macro(ov_include_test_parts)
  file(GLOB _ov_test_parts CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.tests.cmake")
  list(SORT _ov_test_parts)
  foreach(_ov_part IN LISTS _ov_test_parts)
    include(${_ov_part})
  endforeach()
endmacro()

# Every test this directory added with add_test: it must carry a label, and a skip is reported
# as one (or, where skips fail, fails it). Called at the end of each tests/ folder that adds
# tests; ov_add_present_subdirs checks that it was. Tests found by gtest_discover_tests get the
# same from ov_add_gtest and our GoogleTest main.
function(ov_check_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} LABELS labels)
    if(NOT labels)
      message(FATAL_ERROR "test ${t} in ${CMAKE_CURRENT_SOURCE_DIR} has no label")
    endif()
    get_test_property(${t} OV_TIMED timed)
    if(labels MATCHES "(^|;)(e2e|wayland)(;|$)" OR timed)
      set_property(TEST ${t} APPEND PROPERTY RESOURCE_LOCK ${OV_TIMED_LOCK})
    endif()
    if(OV_SKIPS_FAIL)
      set_property(TEST ${t} APPEND PROPERTY FAIL_REGULAR_EXPRESSION
        "OV-TEST-SKIPPED" "# skipped [1-9]" "\\[  SKIPPED \\] [1-9]")
    else()
      get_test_property(${t} SKIP_REGULAR_EXPRESSION skip)
      if(NOT skip)
        set_property(TEST ${t} PROPERTY SKIP_REGULAR_EXPRESSION "${OV_SKIPPED_MARKERS}")
      endif()
    endif()
  endforeach()
  set_property(DIRECTORY PROPERTY OV_TESTS_CHECKED "${tests}")
endfunction()
