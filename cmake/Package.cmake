# The program folder as it ships (`cmake --install BUILD --prefix FOLDER`): the client at the
# top, and bin/ with the guard and the core, where the client looks for them beside itself.
#
# The core is an outside program. A package takes it from NORTWICK_CORE_EXECUTABLE; a test or
# demo build without one ships the fake core (tools/fake_core) in its place, and a release
# build without one refuses to install rather than make a package that cannot connect.
set(NORTWICK_CORE_EXECUTABLE "" CACHE FILEPATH
  "The core executable that the package ships as bin/xray (empty: the fake core, test builds only)")
set(nortwick_core_name "xray${CMAKE_EXECUTABLE_SUFFIX}")

install(TARGETS nortwick-desktop RUNTIME DESTINATION .)
install(TARGETS tidemark-proxy-guard RUNTIME DESTINATION bin)

if(NOT NORTWICK_CORE_EXECUTABLE STREQUAL "")
  if(NOT EXISTS "${NORTWICK_CORE_EXECUTABLE}" OR IS_DIRECTORY "${NORTWICK_CORE_EXECUTABLE}")
    message(FATAL_ERROR "NORTWICK_CORE_EXECUTABLE names no file: ${NORTWICK_CORE_EXECUTABLE}")
  endif()
  install(PROGRAMS "${NORTWICK_CORE_EXECUTABLE}" DESTINATION bin RENAME ${nortwick_core_name})
elseif(NOT NORTWICK_RELEASE AND TARGET fake-xray)
  install(PROGRAMS $<TARGET_FILE:fake-xray> DESTINATION bin RENAME ${nortwick_core_name})
else()
  install(CODE "message(FATAL_ERROR \"A package needs the core: set NORTWICK_CORE_EXECUTABLE to the core's executable.\")")
endif()

# The test harness beside the client, for tests that drive the package as it is laid out:
# `cmake --install BUILD --prefix FOLDER --component harness`. Never part of a release.
if(NOT NORTWICK_RELEASE)
  install(TARGETS nortwick-headless RUNTIME DESTINATION . COMPONENT harness EXCLUDE_FROM_ALL)
endif()
