# Build time. Most of a unit's cost is the templates its headers bring (the JSON library,
# GoogleTest, the model and fixture headers), which the files of one target share: a target's
# files are compiled in batches of MARLIX_UNITY_BATCH (a unity build; 0 or 1 compiles each
# file alone). A batch is one translation unit, so the file-local names of the files of one
# target (anonymous namespaces, static functions, using-declarations and aliases at file scope,
# macros) must not clash; a file that cannot share a unit is named in UNITY_EXCLUDE.
set(MARLIX_UNITY_BATCH 8 CACHE STRING "Source files per unity batch (0: one file per unit)")
option(MARLIX_UNITY_LIBS "Compile the libraries in unity batches too" ON)

# marlix_unity(TARGET [EXCLUDE file names...])
function(marlix_unity target)
  if(NOT MARLIX_UNITY_BATCH GREATER 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                             UNITY_BUILD_BATCH_SIZE ${MARLIX_UNITY_BATCH})
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    get_filename_component(file_name ${source} NAME)
    # Generated sources (embedded assets) are large and made during the build: kept apart.
    get_source_file_property(generated ${source} GENERATED)
    if(file_name IN_LIST ARGN OR generated)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# marlix_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [UNITY_EXCLUDE ...])
# One static library per folder; its folder is its public include root, so
# headers are included by file name ("OVLogging.h").
function(marlix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;UNITY_EXCLUDE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  if(MARLIX_UNITY_LIBS)
    marlix_unity(${name} ${ARG_UNITY_EXCLUDE})
  endif()
endfunction()

# The test executables that exercise threads: receive handlers under intake locks, the socket
# layer and tick, the command coordinator, the WebSocket server and publishers, the runtime host
# and its proxies, the Sig-Net services, the HTTP core, and the stress tests of the shared
# tables. They carry the ctest label "threads"; a MARLIX_TSAN=ON build makes them with the
# thread sanitizer (target marlix_threads_tests).
set(MARLIX_THREADS_TESTS
    mx_core_tests
    mx_util_tests
    mx_artnet_tests
    mx_rdm_tests
    mx_tolvex_tests
    mx_signet_tests
    mx_controller_tests
    mx_ovcontroller_tests
    mx_commands_tests
    mx_db_tests
    mx_network_tests
    mx_http_core_tests
    mx_http_core_integration_tests
    mx_websocket_tests
    mx_publishers_tests
    mx_server_runtime_tests
    mx_server_runtime_integration_tests)

# marlix_tests(NAME SOURCES ... LIBS ... [LABELS ...] [UNITY_EXCLUDE ...])
# One GoogleTest executable per library; tests are discovered when ctest runs. Every test
# executable gets the shared test helpers (mx_test_support, test/support). UNITY_EXCLUDE names
# source files (by file name) that are compiled on their own.
function(marlix_tests name)
  if(NOT MARLIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;UNITY_EXCLUDE" ${ARGN})
  if(name IN_LIST MARLIX_THREADS_TESTS)
    list(APPEND ARG_LABELS threads)
    set_property(GLOBAL APPEND PROPERTY MARLIX_THREADS_TEST_TARGETS ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  marlix_unity(${name} ${ARG_UNITY_EXCLUDE})
  # In the sanitizer builds the test sources themselves are compiled without optimisation;
  # the libraries under test keep -O1.
  if(MARLIX_SANITIZE OR MARLIX_TSAN)
    target_compile_options(${name} PRIVATE -O0)
  endif()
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
#                       [PRIVATE_LIBS ...] [TEST_LIBS ...] [UNITY_EXCLUDE ...])
# The library of one folder: every .cpp of the folder (and of SUBDIRS) except the EXCLUDE
# file names, plus EXTRA_SOURCES (absolute paths, whose folders join the include path), with
# its tests:
#   tests/*Test.cpp              -> NAME_tests
#   tests/integration/*Test.cpp  -> NAME_integration_tests, label "integration" (root, netns)
#   tests/peer/*Test.cpp         -> NAME_peer_tests, labels "integration;peer"
# Sources are collected by pattern so that new units need no edit of the CMake files.
# UNITY_EXCLUDE: file names (of the library or its tests) compiled on their own rather than in
# a unity batch.
function(marlix_folder_library name)
  cmake_parse_arguments(ARG "" ""
                        "SUBDIRS;EXTRA_SOURCES;EXCLUDE;PUBLIC_LIBS;PRIVATE_LIBS;TEST_LIBS;UNITY_EXCLUDE"
                        ${ARGN})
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
                   PRIVATE_LIBS ${ARG_PRIVATE_LIBS} UNITY_EXCLUDE ${ARG_UNITY_EXCLUDE})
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
    marlix_tests(${name}_tests SOURCES ${unit_tests} LIBS ${name} ${ARG_TEST_LIBS}
                 UNITY_EXCLUDE ${ARG_UNITY_EXCLUDE})
  endif()
  file(GLOB integration_tests CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/integration/*Test.cpp)
  if(integration_tests)
    marlix_tests(${name}_integration_tests SOURCES ${integration_tests}
                 LIBS ${name} ${ARG_TEST_LIBS} LABELS integration
                 UNITY_EXCLUDE ${ARG_UNITY_EXCLUDE})
  endif()
  file(GLOB peer_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/peer/*Test.cpp)
  if(peer_tests)
    marlix_tests(${name}_peer_tests SOURCES ${peer_tests}
                 LIBS ${name} ${ARG_TEST_LIBS} LABELS "integration;peer"
                 UNITY_EXCLUDE ${ARG_UNITY_EXCLUDE})
  endif()
endfunction()
