# Cross build of the Windows x86 module with mingw-w64, tests under Wine's
# 32-bit loader (a 32-bit process in a prefix of its own, as under WoW64).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TESSEL_MINGW_TRIPLE i686-w64-mingw32)
set(TESSEL_WINE_LOADER /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
