# What the mingw-w64 toolchain files share; each sets TESSEL_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first, and TESSEL_WINE_LOADER where wine-run.sh's
# default loader (the 64-bit one) is not the right one. The posix threading flavour,
# because the win32 flavour of Debian's gcc 12 has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TESSEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSEL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TESSEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime, so that the binaries run under Wine without extra DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Every test and every discovery run goes through Wine, with a headless prefix
# inside the build folder (see wine-run.sh).
if(TESSEL_WINE_LOADER)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env "TESSEL_WINE_LOADER=${TESSEL_WINE_LOADER}" "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
endif()
