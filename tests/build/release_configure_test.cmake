# A release build configures only with the service's own hosts and keys, and then without the
# test hooks; its package installs only with the core and the core's data files. Configure
# only: run as cmake -DSOURCE=... -DWORK=... -DGENERATOR=...
# -DDEMO_NINJA=<build.ninja of a demo build> -P release_configure_test.cmake.
file(REMOVE_RECURSE "${WORK}")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/without-values" -G "${GENERATOR}"
          -DNORTWICK_RELEASE=ON -DNORTWICK_ENDPOINT_LIST_PUBLIC_KEY=a2V5
  RESULT_VARIABLE refused OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(refused EQUAL 0)
  message(FATAL_ERROR "a release build configured with the demo's hosts and keys")
endif()
foreach(named IN ITEMS NORTWICK_SERVICE_HOST NORTWICK_UPDATER_PUBKEY NORTWICK_PROBE_HOST
        "needs the service's own values")
  string(FIND "${err}" "${named}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the refusal does not name ${named}:\n${err}")
  endif()
endforeach()
# The one key that was given is not named.
string(FIND "${err}" "NORTWICK_ENDPOINT_LIST_PUBLIC_KEY" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the refusal names a setting that was given:\n${err}")
endif()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/with-values" -G "${GENERATOR}"
          -DNORTWICK_RELEASE=ON
          -DNORTWICK_SERVICE_HOST=service.example.net -DNORTWICK_SERVICE_PORT=
          -DNORTWICK_REGION_PORTAL_HOST=portal.example.net
          -DNORTWICK_CONNECTIVITY_CHECK_HOST=check.example.net
          -DNORTWICK_PROBE_HOST=probe.example.net
          -DNORTWICK_EXIT_IP_SERVICE_1=ip1.example.net -DNORTWICK_EXIT_IP_SERVICE_2=ip2.example.net
          -DNORTWICK_EXIT_IP_SERVICE_3=ip3.example.net -DNORTWICK_WEBSITE_HOST=www.example.net
          -DNORTWICK_ENDPOINT_LIST_PUBLIC_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=
          -DNORTWICK_UPDATER_PUBKEY=cmVsZWFzZSBrZXk=
  RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "a release build with its own values did not configure:\n${err}")
endif()

# A release package needs the real core and its data files: the install refuses without them,
# before it installs anything (nothing is built here, so an install that passes the checks
# stops at the first program instead).
function(install_release expect_refusal_naming)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${WORK}/with-values"
                          --prefix "${WORK}/package"
    RESULT_VARIABLE installed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_refusal_naming STREQUAL "")
    string(FIND "${err}" "A package needs" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "a package with the core and its data files was refused:\n${err}")
    endif()
    return()
  endif()
  if(installed EQUAL 0)
    message(FATAL_ERROR "a release package without ${expect_refusal_naming} installed")
  endif()
  string(FIND "${err}" "${expect_refusal_naming}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the refusal does not name ${expect_refusal_naming}:\n${err}")
  endif()
  if(EXISTS "${WORK}/package")
    message(FATAL_ERROR "the refused install left files behind")
  endif()
endfunction()
install_release(NORTWICK_CORE_EXECUTABLE)
file(MAKE_DIRECTORY "${WORK}/core")
file(WRITE "${WORK}/core/xray" "a core")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/with-values"
                        -DNORTWICK_CORE_EXECUTABLE=${WORK}/core/xray
  RESULT_VARIABLE configured ERROR_VARIABLE err)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "a release build with a core did not configure:\n${err}")
endif()
install_release(geoip.dat)
file(WRITE "${WORK}/core/geoip.dat" "")
install_release(geosite.dat)
file(WRITE "${WORK}/core/geosite.dat" "")
install_release("")

# The demo build compiles the hooks in, so their absence here is the switch's doing.
set(hooks "-DNORTWICK_TEST_HOOKS")
file(READ "${DEMO_NINJA}" demo)
string(FIND "${demo}" "${hooks}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the demo build has no ${hooks}: this check no longer sees the hooks")
endif()
file(READ "${WORK}/with-values/build.ninja" release)
string(FIND "${release}" "${hooks}" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the release build compiles the test hooks in")
endif()
string(FIND "${release}" "-DNORTWICK_SHELL_PROBE" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the release build compiles the page probe in")
endif()
file(REMOVE_RECURSE "${WORK}")
