# Build time. Most of a unit's cost is the templates its headers bring (the JSON library,
# GoogleTest, the model and fixture headers), which the files of one target share: a target's
# files are compiled in batches of MARLIX_UNITY_BATCH (a unity build; 0 or 1 compiles each
# file alone). A batch is one translation unit, so the file-local names of the files of one
# target (anonymous namespaces, static functions, using-declarations and aliases at file scope,
# macros) must not clash; a file that cannot share a unit is named in UNITY_EXCLUDE.
set(MARLIX_UNITY_BATCH 8 CACHE STRING "Source files per unity batch (0: one file per unit)")
# Test files share more of their headers (GoogleTest, fixtures) and are built at -O0, where a
# larger unit costs less than the two it replaces; a library unit's time grows with its size.
set(MARLIX_TEST_UNITY_BATCH 16 CACHE STRING
    "Source files per unity batch of a test executable (0: one file per unit)")
option(MARLIX_UNITY_LIBS "Compile the libraries in unity batches too" ON)

# marlix_unity(TARGET BATCH_SIZE [EXCLUDE file names...])
# The batches are written by this file rather than by CMake's own unity build, which includes
# each source by its absolute path: that path is part of what ccache hashes, so a clone in
# another folder (CI's) compiled everything anew. Here a batch includes its sources by a path
# relative to the batch file, the same in every clone whose build folder sits at the same place
# in the tree. They are made once the folder's CMakeLists is read, so that sources and properties
# set after the target's creation count: a target with MARLIX_UNITY OFF, and a source with its
# own compile definitions, options or include folders, are compiled on their own.
function(marlix_unity target batch_size)
  if(NOT batch_size GREATER 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES MARLIX_UNITY ON MARLIX_UNITY_EXCLUDE "${ARGN}"
                                             MARLIX_UNITY_BATCH_SIZE ${batch_size})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL marlix_unity_batches [[${target}]])")
endfunction()

function(marlix_unity_batches target)
  get_target_property(enabled ${target} MARLIX_UNITY)
  if(NOT enabled)
    return()
  endif()
  get_target_property(excluded ${target} MARLIX_UNITY_EXCLUDE)
  get_target_property(batch_size ${target} MARLIX_UNITY_BATCH_SIZE)
  get_target_property(sources ${target} SOURCES)
  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(kept)
  set(batches)
  set(content)
  set(count 0)
  list(LENGTH sources remaining)
  foreach(source ${sources})
    math(EXPR remaining "${remaining} - 1")
    get_filename_component(file_name ${source} NAME)
    get_filename_component(extension ${source} LAST_EXT)
    get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    # Generated sources (embedded assets) are large and made during the build: kept apart.
    get_source_file_property(generated ${absolute} GENERATED)
    set(own_flags)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${absolute} ${property})
      if(value)
        set(own_flags ON)
      endif()
    endforeach()
    if(NOT extension STREQUAL ".cpp" OR file_name IN_LIST excluded OR generated OR own_flags)
      list(APPEND kept ${source})
    else()
      file(RELATIVE_PATH relative ${batch_dir} ${absolute})
      string(APPEND content "#include \"${relative}\"\n")
      math(EXPR count "${count} + 1")
    endif()
    if(count EQUAL batch_size OR (remaining EQUAL 0 AND count GREATER 0))
      list(LENGTH batches index)
      set(batch ${batch_dir}/${target}_${index}.cxx)
      # Written only when its text changes, so a reconfigure rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
      list(APPEND batches ${batch})
      set(content)
      set(count 0)
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
endfunction()

# Precompiled headers. After the sanitizers' code generation, most of a unit's time goes to
# reading the third-party headers nearly every unit includes (GoogleTest, the JSON library, the
# standard library). They are compiled once per build for the libraries (-fPIC) and once for
# the test executables (-fPIE, fewer checks): GCC takes a precompiled header only where the
# code options match, and where every macro defined when it was made is defined alike, so each
# set is made by a small target that defines nothing else, and the others reuse it. Headers are
# named with <> only: the generated header then has no path of this clone in it, and ccache
# serves it to every clone. GCC writes a different .gch each time it makes one, and ccache hashes
# the .gch into every unit that uses it: the units hit the cache only where the .gch came from it
# too (a fresh clone after one fresh build of the same flags does; a tree that remakes its .gch
# over an older one compiles its units anew once).
option(MARLIX_PCH "Precompile the third-party headers most units include" ON)
set(MARLIX_PCH_STD_HEADERS <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
    <utility> <variant> <vector>)

# Makes the two targets that own the precompiled headers (called once GoogleTest is found).
function(marlix_pch_owners)
  if(NOT MARLIX_PCH)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/pch/PchOwner.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Owns a precompiled header; holds no code.\n")
  add_library(mx_lib_pch STATIC ${source})
  target_link_libraries(mx_lib_pch PRIVATE nlohmann_json::nlohmann_json)
  marlix_library_compile_options(mx_lib_pch)
  target_precompile_headers(mx_lib_pch PRIVATE <nlohmann/json.hpp> ${MARLIX_PCH_STD_HEADERS})
  if(MARLIX_BUILD_TESTS)
    add_executable(mx_test_pch ${source})
    target_link_libraries(mx_test_pch PRIVATE GTest::gmock GTest::gtest_main
                          nlohmann_json::nlohmann_json)
    marlix_test_compile_options(mx_test_pch)
    target_precompile_headers(mx_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                              <nlohmann/json.hpp> ${MARLIX_PCH_STD_HEADERS})
  endif()
endfunction()

# The libraries' optimisation in the address-sanitizer build: -O1 by default. -Og runs the
# passes of -O1 but a few (points-to analysis, SRA, dead-store elimination, inlining of
# functions called once), and takes 15-20 % off the compile time of a typical library unit and
# 40 % off the Beast units, with every check in place; but the programs the browser tests start
# served their pages about twice as slowly in one measurement on 2 cores, so it is left to be
# chosen. -O0 is about 30 % cheaper than -O1, but then pages time out, two tests at a time on 2
# cores. The libraries in MARLIX_O1_LIBRARIES keep -O1 either way: their tests spend long in
# their code, or time it. The thread-sanitizer build keeps -O1: its instrumentation of every
# unoptimised memory access makes -O0 units no faster to compile.
set(MARLIX_LIBRARY_OPT -O1 CACHE STRING
    "Optimisation of the libraries in the address-sanitizer build (-O1, -Og or -O0)")
set_property(CACHE MARLIX_LIBRARY_OPT PROPERTY STRINGS -O1 -Og -O0)
# mx_websocket: its peer test pushes 40 frames of 1 MB through the envelope writer and must be
# done within the send-stall limit (5 s), which the unoptimised JSON writer is not.
set(MARLIX_O1_LIBRARIES mx_websocket)

# Sets OUT to the option that sets TARGET's optimisation, empty where it keeps the build type's.
function(marlix_library_opt target out)
  set(level)
  if(MARLIX_SANITIZE AND NOT MARLIX_LIBRARY_OPT STREQUAL "-O1"
     AND NOT target IN_LIST MARLIX_O1_LIBRARIES)
    set(level ${MARLIX_LIBRARY_OPT})
  endif()
  set(${out} ${level} PARENT_SCOPE)
endfunction()

# marlix_o1_sources(FILES...): sources of the current folder's library that keep -O1 where the
# library is compiled at -Og or -O0 (hot loops the tests run a great many times, such as a hash:
# with SHA-256 at -Og, the Sig-Net tests run 70 % longer). Each is compiled on its own, without
# the library's precompiled header.
function(marlix_o1_sources)
  if(MARLIX_SANITIZE AND NOT MARLIX_LIBRARY_OPT STREQUAL "-O1")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O1
                                SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

function(marlix_library_compile_options target)
  marlix_library_opt(${target} level)
  if(level)
    target_compile_options(${target} PRIVATE ${level})
  endif()
endfunction()

# The test sources themselves are compiled without optimisation in the sanitizer builds.
# The undefined-behaviour checks on every pointer use (alignment, null, vptr, pointer-overflow)
# cost test units more than a third of their compile time, since unoptimised test bodies are
# long. The libraries under test keep them; in test code a null or wild pointer still stops at
# the address sanitizer. MARLIX_TEST_POINTER_CHECKS=ON puts them back in the tests too.
option(MARLIX_TEST_POINTER_CHECKS "Undefined-behaviour pointer checks in test sources too" OFF)
function(marlix_test_compile_options target)
  if(MARLIX_SANITIZE OR MARLIX_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(MARLIX_SANITIZE AND NOT MARLIX_TEST_POINTER_CHECKS)
    target_compile_options(${target} PRIVATE -fno-sanitize=alignment,null,vptr,pointer-overflow)
  endif()
endfunction()

# marlix_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [UNITY_EXCLUDE ...])
# One static library per folder; its folder is its public include root, so
# headers are included by file name ("OVLogging.h").
function(marlix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;UNITY_EXCLUDE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  marlix_library_compile_options(${name})
  if(MARLIX_UNITY_LIBS)
    marlix_unity(${name} ${MARLIX_UNITY_BATCH} ${ARG_UNITY_EXCLUDE})
  endif()
  # Only the libraries that use the JSON library take its precompiled header: for the others,
  # loading it costs more than it saves. GCC refuses a header made at another -O level.
  marlix_library_opt(${name} level)
  marlix_library_opt(mx_lib_pch pch_level)
  if(TARGET mx_lib_pch AND "${level}" STREQUAL "${pch_level}"
     AND ("nlohmann_json::nlohmann_json" IN_LIST ARG_PUBLIC_LIBS
          OR "nlohmann_json::nlohmann_json" IN_LIST ARG_PRIVATE_LIBS))
    target_precompile_headers(${name} REUSE_FROM mx_lib_pch)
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

# The tests of an executable without a peer are run a suite per ctest test, in one process
# (cmake/MarlixTestGroups.cmake says why); peer tests stay one per ctest test, so that a rerun
# and the flaky list name the test. MARLIX_TEST_GROUPS=OFF gives one ctest test per test.
# The thread-sanitizer build keeps a process per test: it knows a mutex by its address, and a
# std::mutex is never destroyed for it, so a mutex on the stack of a later test would be taken
# for another one of an earlier test, in lock-order reports that are not true.
option(MARLIX_TEST_GROUPS "One ctest test per GoogleTest suite for tests without a peer" ON)
set(MARLIX_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/MarlixTestGroups.cmake)

# Lists the suites when ctest runs (as gtest_discover_tests's PRE_TEST mode does), again only
# once the executable, this include file or the script is newer than the list.
function(marlix_test_groups name environment cost_weight)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_groups.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_groups_include.cmake)
  set(executable $<TARGET_FILE:${name}>)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[${executable}]==])
  if(NOT EXISTS [==[${ctest_file}]==] OR [==[${executable}]==] IS_NEWER_THAN [==[${ctest_file}]==]
     OR [==[${include_file}]==] IS_NEWER_THAN [==[${ctest_file}]==]
     OR [==[${MARLIX_TEST_GROUPS_SCRIPT}]==] IS_NEWER_THAN [==[${ctest_file}]==])
    set(TEST_EXECUTABLE [==[${executable}]==])
    set(TEST_NAME_VAR [==[${name}_TESTS]==])
    set(TEST_ENVIRONMENT [==[${environment}]==])
    set(TEST_COST_WEIGHT ${cost_weight})
    set(CTEST_FILE [==[${ctest_file}]==])
    include([==[${MARLIX_TEST_GROUPS_SCRIPT}]==])
  endif()
  include([==[${ctest_file}]==])
else()
  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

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
  marlix_unity(${name} ${MARLIX_TEST_UNITY_BATCH} ${ARG_UNITY_EXCLUDE})
  marlix_test_compile_options(${name})
  if(TARGET mx_test_pch)
    target_precompile_headers(${name} REUSE_FROM mx_test_pch)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} mx_test_support GTest::gmock
                        GTest::gtest_main)
  set(environment "MARLIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(MARLIX_TEST_GROUPS AND NOT MARLIX_TSAN AND NOT "peer" IN_LIST ARG_LABELS)
    set(weight 1)
    if("integration" IN_LIST ARG_LABELS)
      set(weight 10)
    endif()
    marlix_test_groups(${name} "${environment}" ${weight})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "${environment}")
  endif()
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
