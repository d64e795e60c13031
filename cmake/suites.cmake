# Which of the test suites and benchmarks are built, and whether warnings
# are errors. Included from the root CMakeLists.txt before the targets.
#
# BRINDLECASTER_TESTS and BRINDLECASTER_BENCH are each AUTO, ON or OFF:
#   AUTO  built when what they need is found; otherwise configuration says
#         in one line what was left out and why, and goes on
#   ON    built, and configuration fails when what they need is missing
#   OFF   not built
# CTest's BUILD_TESTING (which debhelper sets to OFF) leaves out both the
# tests and, unless asked for with ON, the benchmarks.
include(CTest)

option(BRINDLECASTER_WERROR
  "Make compiler warnings errors (the dev and asan presets and CI do)" OFF)

set(brindle_suite_values AUTO ON OFF)
set(BRINDLECASTER_TESTS AUTO CACHE STRING
  "Build the test suites: AUTO (when GoogleTest is found), ON or OFF")
set(BRINDLECASTER_BENCH AUTO CACHE STRING
  "Build the benchmarks: AUTO (when Google Benchmark is found), ON or OFF")
set_property(CACHE BRINDLECASTER_TESTS PROPERTY STRINGS ${brindle_suite_values})
set_property(CACHE BRINDLECASTER_BENCH PROPERTY STRINGS ${brindle_suite_values})

# Sets ${out} to TRUE or FALSE for the suite `variable` (the cache entry),
# `what` its name in messages, `package` the CMake package it needs and
# `debian` the Debian package that provides it.
function(brindle_decide_suite out variable what package debian)
  string(TOUPPER "${${variable}}" wanted)
  # Booleans spelt as CMake allows (1, YES, TRUE, ...) count as ON and OFF.
  if(NOT wanted STREQUAL "AUTO" AND NOT wanted STREQUAL "")
    if(${variable})
      set(wanted ON)
    else()
      set(wanted OFF)
    endif()
  endif()
  if(wanted STREQUAL "OFF")
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  # Without BUILD_TESTING only a benchmark build asked for by name is made.
  if(NOT BUILD_TESTING AND
     (variable STREQUAL "BRINDLECASTER_TESTS" OR NOT wanted STREQUAL "ON"))
    message(STATUS "${what} left out: BUILD_TESTING is OFF")
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  find_package(${package} QUIET)
  if(${package}_FOUND)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  if(wanted STREQUAL "ON")
    message(FATAL_ERROR "${variable} is ON, but ${package} was not found: "
      "install ${debian} (apt-get install ${debian}), or configure with "
      "-D${variable}=OFF to build without the ${what}")
  endif()
  message(STATUS "${what} left out: ${package} not found "
    "(install ${debian} to build them)")
  set(${out} FALSE PARENT_SCOPE)
endfunction()

brindle_decide_suite(brindle_build_tests BRINDLECASTER_TESTS
  "tests" GTest libgtest-dev)
brindle_decide_suite(brindle_build_bench BRINDLECASTER_BENCH
  "benchmarks" benchmark libbenchmark-dev)
