# Small helpers so every library, tool, benchmark and test is declared the
# same way.

# korvane_library(<name> SOURCES ... [DEPS ...])
function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# korvane_tool(<name> SOURCES ... [DEPS ...]) -> build/tools/<name>
function(korvane_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVANE_TOOLS_DIR})
endfunction()

# korvane_bench(<name> SOURCES ... [DEPS ...]) -> build/bench/<name>
function(korvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVANE_BENCH_DIR})
endfunction()

# Tests keep the user's own settings (the self-heal seal key) in the build
# folder, never in the home of whoever runs them.
set(KORVANE_TEST_CONFIG_HOME "XDG_CONFIG_HOME=set:${CMAKE_BINARY_DIR}/test-config")

# korvane_test(<name> SOURCES ... [DEPS ...] [FIXTURES ...])
# One GoogleTest executable; its cases are discovered so that
# `ctest -R Suite` selects them. FIXTURES names guest fixture targets that
# must be built first; their directory is passed as KORVANE_FIXTURES_DIR.
function(korvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} korvane_test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KORVANE_FIXTURES_DIR="${KORVANE_FIXTURES_DIR}"
    KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  foreach(fx ${ARG_FIXTURES})
    add_dependencies(${name} fixture_${fx})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
      ENVIRONMENT_MODIFICATION "${KORVANE_TEST_CONFIG_HOME}")
endfunction()

# korvane_window_test(<name> SOURCES ... [DEPS ...])
# Like korvane_test, for tests that open a window: ctest runs each case under
# a private X server (cmake/window-test-run, through xvfb-run) with SDL's real
# X11 video driver and its dummy audio driver, so the tests pass on a machine
# without a display. LeakSanitizer stays on; the suppressions beside this file
# name only the system libraries SDL loads that keep allocations until exit.
function(korvane_window_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} korvane_test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/window-test-run)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
      ENVIRONMENT_MODIFICATION "${KORVANE_TEST_CONFIG_HOME}")
endfunction()

# korvane_window_leak_suppressions(<target>)
# Builds the window-test suppressions into a program that opens a window, as
# LeakSanitizer's default suppressions, so the sanitizer build of that program
# also exits cleanly when it is started by hand under a bare X server.
function(korvane_window_leak_suppressions target)
  set(list_file ${PROJECT_SOURCE_DIR}/cmake/window-test-lsan.supp)
  file(READ ${list_file} text)
  set(out ${CMAKE_BINARY_DIR}/generated_sources/window_lsan_suppressions.cpp)
  file(WRITE ${out}.in
    "// Generated from cmake/window-test-lsan.supp.\n"
    "extern \"C\" const char* __lsan_default_suppressions() {\n"
    "  return R\"supp(${text})supp\";\n"
    "}\n")
  configure_file(${out}.in ${out} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  target_sources(${target} PRIVATE ${out})
endfunction()
