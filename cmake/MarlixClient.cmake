# The browser client (client/): its npm packages, the esbuild bundle in the "public" folder
# beside both programs, and its tests. Included from the root after the programs exist.

find_program(MARLIX_NODE node)
find_program(MARLIX_NPM npm)
if(NOT MARLIX_NODE OR NOT MARLIX_NPM)
  message(WARNING "node or npm not found: the browser client is not built "
                  "(scripts/install-deps.sh installs them)")
  return()
endif()

set(MARLIX_CLIENT_DIR ${CMAKE_SOURCE_DIR}/client)
set(MARLIX_CLIENT_BUILD_DIR ${CMAKE_BINARY_DIR}/client)

# npm ci only when node_modules is missing or the lock changed: npm writes this file last.
set(MARLIX_CLIENT_PACKAGES ${MARLIX_CLIENT_DIR}/node_modules/.package-lock.json)
add_custom_command(OUTPUT ${MARLIX_CLIENT_PACKAGES}
  COMMAND ${MARLIX_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${MARLIX_CLIENT_PACKAGES}
  WORKING_DIRECTORY ${MARLIX_CLIENT_DIR}
  DEPENDS ${MARLIX_CLIENT_DIR}/package-lock.json ${MARLIX_CLIENT_DIR}/package.json
  COMMENT "Installing the browser client's npm packages"
  VERBATIM)

file(GLOB_RECURSE MARLIX_CLIENT_SOURCES CONFIGURE_DEPENDS ${MARLIX_CLIENT_DIR}/src/*)
set(MARLIX_CLIENT_PUBLIC_DIRS ${CMAKE_BINARY_DIR}/app/server/public
                              ${CMAKE_BINARY_DIR}/app/demo/public)
set(MARLIX_CLIENT_STAMP ${MARLIX_CLIENT_BUILD_DIR}/bundle.stamp)
set(out_arguments)
foreach(dir ${MARLIX_CLIENT_PUBLIC_DIRS})
  list(APPEND out_arguments --out ${dir})
endforeach()
add_custom_command(OUTPUT ${MARLIX_CLIENT_STAMP}
  COMMAND ${MARLIX_NODE} build.mjs ${out_arguments}
  COMMAND ${CMAKE_COMMAND} -E touch ${MARLIX_CLIENT_STAMP}
  WORKING_DIRECTORY ${MARLIX_CLIENT_DIR}
  DEPENDS ${MARLIX_CLIENT_SOURCES} ${MARLIX_CLIENT_DIR}/build.mjs ${MARLIX_CLIENT_PACKAGES}
  COMMENT "Bundling the browser client"
  VERBATIM)
add_custom_target(mx_client ALL DEPENDS ${MARLIX_CLIENT_STAMP})
foreach(program marlix-server marlix-demo-server)
  if(TARGET ${program})
    add_dependencies(${program} mx_client)
  endif()
endforeach()

if(NOT MARLIX_BUILD_TESTS)
  return()
endif()

# Unit tests of the pure modules, bundled for node's own test runner.
file(GLOB MARLIX_CLIENT_UNIT_TESTS CONFIGURE_DEPENDS ${MARLIX_CLIENT_DIR}/test/unit/*.ts)
set(MARLIX_CLIENT_UNIT_DIR ${MARLIX_CLIENT_BUILD_DIR}/unit)
add_custom_command(OUTPUT ${MARLIX_CLIENT_UNIT_DIR}/.built
  COMMAND ${MARLIX_NODE} build.mjs --unit-tests ${MARLIX_CLIENT_UNIT_DIR}
  WORKING_DIRECTORY ${MARLIX_CLIENT_DIR}
  DEPENDS ${MARLIX_CLIENT_SOURCES} ${MARLIX_CLIENT_UNIT_TESTS} ${MARLIX_CLIENT_DIR}/build.mjs
          ${MARLIX_CLIENT_PACKAGES}
  COMMENT "Bundling the browser client's unit tests"
  VERBATIM)
add_custom_target(mx_client_unit_tests ALL DEPENDS ${MARLIX_CLIENT_UNIT_DIR}/.built)
add_test(NAME client_unit COMMAND ${MARLIX_NODE} --test ${MARLIX_CLIENT_UNIT_DIR}/)
add_test(NAME client_typecheck
         COMMAND ${MARLIX_CLIENT_DIR}/node_modules/.bin/tsc --noEmit -p ${MARLIX_CLIENT_DIR})

# Browser tests: Debian's chromium driven by puppeteer-core against the programs of this build.
file(GLOB MARLIX_CLIENT_BROWSER_TESTS CONFIGURE_DEPENDS ${MARLIX_CLIENT_DIR}/test/browser/*.test.mjs)
foreach(file ${MARLIX_CLIENT_BROWSER_TESTS})
  get_filename_component(name ${file} NAME_WE)
  string(REPLACE "-" "_" name ${name})
  add_test(NAME client_browser_${name}
    COMMAND ${CMAKE_COMMAND} -E env
            MARLIX_SERVER_PROGRAM=$<TARGET_FILE:marlix-server>
            MARLIX_DEMO_PROGRAM=$<TARGET_FILE:marlix-demo-server>
            MARLIX_CLIENT_ARTIFACTS=${MARLIX_CLIENT_BUILD_DIR}/artifacts
            ${MARLIX_NODE} --test --test-concurrency=1 ${file})
  # Chromium, node and the server program keep about two cores busy: counted as two jobs, a
  # browser test runs beside lighter peer tests rather than beside another one on 2 cores.
  set_tests_properties(client_browser_${name} PROPERTIES LABELS "peer;browser" TIMEOUT 300
                       PROCESSORS 2)
endforeach()
