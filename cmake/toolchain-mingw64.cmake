# Cross toolchain for 64-bit Windows DLLs with Debian's mingw-w64 (the -posix
# compilers: std::thread and GoogleTest need the posix threading model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KES_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KES_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KES_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KES_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${KES_MINGW_TRIPLE}-objdump)

# Headers and libraries come from the mingw sysroot (or from paths given
# explicitly, such as KES_LUA_ROOT); programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KES_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Windows programs built here run on the build machine under Wine: the
# GoogleTest programs when ctest lists and runs their cases, and lua.exe for
# the Lua-level tests (win/test.sh sets Wine up before it runs ctest).
find_program(KES_WINE NAMES wine wine64)
if(KES_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KES_WINE})
endif()
