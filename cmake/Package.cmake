# The program folder as it ships (`cmake --install BUILD --prefix FOLDER`): the client at the
# top, and bin/ with the guard, the core and the core's data files, where the client looks for
# them beside itself.
#
# The core is an outside program. A package takes it from NORTWICK_CORE_EXECUTABLE; a test or
# demo build without one ships the fake core (tools/fake_core) in its place, and a release
# build without one refuses to install rather than make a package that cannot connect. The
# core reads the "geoip:" and "geosite:" codes of every document from geoip.dat and geosite.dat
# beside it: they ship with it, from NORTWICK_CORE_DATA_DIR or the core's own folder (the fake
# core's are small lists of our own), and a package without them is refused as well.
set(NORTWICK_CORE_EXECUTABLE "" CACHE FILEPATH
  "The core executable that the package ships as bin/xray (empty: the fake core, test builds only)")
set(NORTWICK_CORE_DATA_DIR "" CACHE PATH
  "The folder of the core's geoip.dat and geosite.dat (empty: the folder of NORTWICK_CORE_EXECUTABLE)")
set(nortwick_core_name "xray${CMAKE_EXECUTABLE_SUFFIX}")
set(nortwick_core_data_files geoip.dat geosite.dat)

set(nortwick_core_source "")
set(nortwick_core_data_dir "${NORTWICK_CORE_DATA_DIR}")
if(NOT NORTWICK_CORE_EXECUTABLE STREQUAL "")
  if(NOT EXISTS "${NORTWICK_CORE_EXECUTABLE}" OR IS_DIRECTORY "${NORTWICK_CORE_EXECUTABLE}")
    message(FATAL_ERROR "NORTWICK_CORE_EXECUTABLE names no file: ${NORTWICK_CORE_EXECUTABLE}")
  endif()
  set(nortwick_core_source "${NORTWICK_CORE_EXECUTABLE}")
  if(nortwick_core_data_dir STREQUAL "")
    get_filename_component(nortwick_core_data_dir "${NORTWICK_CORE_EXECUTABLE}" DIRECTORY)
  endif()
elseif(NOT NORTWICK_RELEASE AND TARGET fake-xray)
  set(nortwick_core_source "$<TARGET_FILE:fake-xray>")
  if(nortwick_core_data_dir STREQUAL "")
    set(nortwick_core_data_dir "${NORTWICK_FAKE_CORE_DATA_DIR}")
  endif()
endif()

# What a package cannot do without is checked before anything is installed.
if(nortwick_core_source STREQUAL "")
  install(CODE "message(FATAL_ERROR \"A package needs the core: set NORTWICK_CORE_EXECUTABLE to the core's executable.\")")
else()
  install(CODE "
    foreach(file IN ITEMS ${nortwick_core_data_files})
      if(NOT EXISTS \"${nortwick_core_data_dir}/\${file}\")
        message(FATAL_ERROR \"A package needs the core's data files: \${file} is not in ${nortwick_core_data_dir}. Put geoip.dat and geosite.dat beside NORTWICK_CORE_EXECUTABLE or set NORTWICK_CORE_DATA_DIR to their folder.\")
      endif()
    endforeach()")
endif()

install(TARGETS nortwick-desktop RUNTIME DESTINATION .)
install(TARGETS tidemark-proxy-guard RUNTIME DESTINATION bin)
if(NOT nortwick_core_source STREQUAL "")
  install(PROGRAMS "${nortwick_core_source}" DESTINATION bin RENAME ${nortwick_core_name})
  foreach(file IN LISTS nortwick_core_data_files)
    install(FILES "${nortwick_core_data_dir}/${file}" DESTINATION bin)
  endforeach()
endif()

# The test harness beside the client, for tests that drive the package as it is laid out:
# `cmake --install BUILD --prefix FOLDER --component harness`. Never part of a release.
if(NOT NORTWICK_RELEASE)
  install(TARGETS nortwick-headless RUNTIME DESTINATION . COMPONENT harness EXCLUDE_FROM_ALL)
endif()
