# marlix_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per folder; its folder is its public include root, so
# headers are included by file name ("OVLogging.h").
function(marlix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# marlix_tests(NAME SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable per library; tests are discovered when ctest runs. Every test
# executable gets the shared test helpers (mx_test_support, test/support).
function(marlix_tests name)
  if(NOT MARLIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} mx_test_support GTest::gmock
                        GTest::gtest_main)
  set(props ENVIRONMENT "MARLIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
  if(ARG_LABELS)
    # Labels are set once the tests are discovered: passed through the discovery's PROPERTIES,
    # a second label would be taken for a property name.
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_script}
         "if(${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endif()
endfunction()

# marlix_folder_library(NAME [SUBDIRS ...] [EXTRA_SOURCES ...] [EXCLUDE ...] [PUBLIC_LIBS ...]
#                       [PRIVATE_LIBS ...] [TEST_LIBS ...])
# The library of one folder: every .cpp of the folder (and of SUBDIRS) except the EXCLUDE
# file names, plus EXTRA_SOURCES (absolute paths, whose folders join the include path), with
# its tests:
#   tests/*Test.cpp              -> NAME_tests
#   tests/integration/*Test.cpp  -> NAME_integration_tests, label "integration" (root, netns)
#   tests/peer/*Test.cpp         -> NAME_peer_tests, labels "integration;peer"
# Sources are collected by pattern so that new units need no edit of the CMake files.
function(marlix_folder_library name)
  cmake_parse_arguments(ARG "" ""
                        "SUBDIRS;EXTRA_SOURCES;EXCLUDE;PUBLIC_LIBS;PRIVATE_LIBS;TEST_LIBS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${excluded}$")
  endforeach()
  list(APPEND sources ${ARG_EXTRA_SOURCES})
  if(sources)
    marlix_library(${name} SOURCES ${sources} PUBLIC_LIBS ${ARG_PUBLIC_LIBS}
                   PRIVATE_LIBS ${ARG_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
  set(include_dirs)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND include_dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
  endforeach()
  foreach(extra ${ARG_EXTRA_SOURCES})
    get_filename_component(extra_dir ${extra} DIRECTORY)
    list(APPEND include_dirs ${extra_dir})
  endforeach()
  list(REMOVE_DUPLICATES include_dirs)
  foreach(dir ${include_dirs})
    if(sources)
      target_include_directories(${name} PUBLIC ${dir})
    else()
      target_include_directories(${name} INTERFACE ${dir})
    endif()
  endforeach()

  file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*Test.cpp)
  if(unit_tests)
    marlix_tests(${name}_tests SOURCES ${unit_tests} LIBS ${name} ${ARG_TEST_LIBS})
  endif()
  file(GLOB integration_tests CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/integration/*Test.cpp)
  if(integration_tests)
    marlix_tests(${name}_integration_tests SOURCES ${integration_tests}
                 LIBS ${name} ${ARG_TEST_LIBS} LABELS integration)
  endif()
  file(GLOB peer_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/peer/*Test.cpp)
  if(peer_tests)
    marlix_tests(${name}_peer_tests SOURCES ${peer_tests}
                 LIBS ${name} ${ARG_TEST_LIBS} LABELS "integration;peer")
  endif()
endfunction()
