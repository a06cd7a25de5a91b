# Run by ctest (from a test executable's include file): lists the executable's GoogleTest tests
# and writes one ctest test per test suite, which runs the suite's tests in one process.
# Starting a sanitizer-built test executable costs 0.1-0.2 CPU-s (shadow memory, the leak
# check at exit), more than most tests take; one process per suite pays it a quarter as often.
# Input: TEST_EXECUTABLE, TEST_NAME_VAR (set to the names, for the labels), TEST_ENVIRONMENT,
# TEST_COST_WEIGHT (the cost of one of its tests), CTEST_FILE.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors
                TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n"
                      "${listing}${errors}")
endif()

# The comments after a name ("# GetParam() = ...") can hold any text, brackets and ";" too,
# which a CMake list would not split right: they go first.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  # A suite line is "Suite.", a test line is indented. Disabled suites and tests are not run
  # by a suite's filter either.
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    set(runnable_${suite} 0)
    list(APPEND suites "${suite}")
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      math(EXPR runnable_${suite} "${runnable_${suite}} + 1")
    endif()
  endif()
endforeach()

set(script)
set(names)
foreach(suite IN LISTS suites)
  if(runnable_${suite} EQUAL 0)
    continue()
  endif()
  # ctest starts the costliest first; without the times of an earlier run (a fresh clone),
  # the suites of many tests, and the integration suites (real programs, real time) sooner.
  math(EXPR cost "${runnable_${suite}} * ${TEST_COST_WEIGHT}")
  string(APPEND script
         "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${suite}]==] PROPERTIES ENVIRONMENT [==[${TEST_ENVIRONMENT}]==]"
         " COST ${cost})\n")
  list(APPEND names "${suite}")
endforeach()
string(APPEND script "set(${TEST_NAME_VAR} [==[${names}]==])\n")
file(WRITE "${CTEST_FILE}" "${script}")
