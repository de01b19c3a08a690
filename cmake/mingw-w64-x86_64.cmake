# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model), linked
# statically so that the programs need nothing beyond the system's own DLLs. Test programs run
# under wine through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORTWICK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORTWICK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORTWICK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${NORTWICK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NORTWICK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)

# The C libraries that Debian has no mingw build of (OpenSSL, zlib, libpng, brotli), built
# statically by scripts/mingw-deps into its cache folder.
if(DEFINED ENV{NORTWICK_MINGW_DEPS})
  set(NORTWICK_MINGW_DEPS $ENV{NORTWICK_MINGW_DEPS})
else()
  get_filename_component(NORTWICK_MINGW_DEPS ${CMAKE_CURRENT_LIST_DIR}/../.cache/mingw-deps ABSOLUTE)
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${NORTWICK_MINGW_DEPS})
set(OPENSSL_ROOT_DIR ${NORTWICK_MINGW_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
