# What both mingw-w64 cross builds share; the toolchain file of each target
# sets CMAKE_SYSTEM_PROCESSOR and QX_MINGW_TRIPLET, then includes this.
#
# The win32 thread model of the compiler needs no threading DLL (the programs
# make their threads with CreateThread; the C++ runtime needs threads only for
# function-local statics), and -static links the C and C++ runtimes into each
# program, so the .exe files run on a bare Windows and under wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QX_MINGW_TRIPLET}-gcc-win32)
set(CMAKE_CXX_COMPILER ${QX_MINGW_TRIPLET}-g++-win32)
set(CMAKE_RC_COMPILER ${QX_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
