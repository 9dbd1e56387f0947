# Windows (mingw-w64) build: Lua from a folder rather than pkg-config, the
# host's side of an installation in Program/ with one shared C++ runtime, and
# module exports pinned by a .def file.

# KES_LUA_ROOT holds include/ (lua.hpp and friends) and lib/liblua53.dll.a
# or bin/lua53.dll, as win/lua.sh lays them out; LUA_INCLUDE_DIR and
# LUA_LIBRARY override either part.
set(KES_LUA_ROOT "" CACHE PATH "Lua 5.3 for Windows: folder with include/, lib/ and bin/")
if(KES_LUA_ROOT)
  find_path(LUA_INCLUDE_DIR lua.hpp PATHS ${KES_LUA_ROOT}/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(LUA_LIBRARY NAMES lua53 liblua53.dll.a lua53.dll
               PATHS ${KES_LUA_ROOT}/lib ${KES_LUA_ROOT}/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
find_path(LUA_INCLUDE_DIR lua.hpp PATH_SUFFIXES lua5.3 lua53)
find_library(LUA_LIBRARY NAMES lua53 liblua53.dll.a lua53.dll)
if(NOT LUA_INCLUDE_DIR OR NOT LUA_LIBRARY)
  message(FATAL_ERROR "Lua 5.3 for Windows not found: set KES_LUA_ROOT (see win/run.sh)")
endif()
# Same target name as the pkg-config one on Linux, so every folder links
# PkgConfig::LUA on both platforms.
add_library(PkgConfig::LUA UNKNOWN IMPORTED GLOBAL)
set_target_properties(PkgConfig::LUA PROPERTIES
  IMPORTED_LOCATION ${LUA_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LUA_INCLUDE_DIR})

# Windows names DLLs without the lib prefix: kes_core.dll, kes_nodes.dll.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")

# The host's side of an installation, kept apart from the modules as on the
# host machine: Program/ holds what sits beside the host's executable (the
# kes_* libraries, the C++ runtime, and for tests lua.exe and lua53.dll),
# Scripts/ only the Lua modules. The Windows loader looks for a DLL's own
# imports beside the program and on PATH, never beside the DLL, so a module
# in Scripts finds its dependencies only in Program/. Shared libraries are
# runtime output on Windows, modules library output (still Scripts).
set(KES_WIN_PROGRAM_DIR ${CMAKE_BINARY_DIR}/Program)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${KES_WIN_PROGRAM_DIR})

# One C++ runtime for all DLLs: libstdc++ and libgcc are linked shared (the
# mingw default) and their DLLs go into Program/, because JNode values,
# JNodeError and std::bad_alloc cross from kes_nodes/kes_core into the
# modules; with a static runtime in each DLL, allocation, exceptions and
# type identity would each belong to one DLL and not survive those crossings.
set(KES_WIN_RUNTIME_DLLS "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "mingw runtime ${dll} not found by ${CMAKE_CXX_COMPILER}")
  endif()
  get_filename_component(path ${path} REALPATH)
  list(APPEND KES_WIN_RUNTIME_DLLS ${path})
endforeach()
# The interpreter that the tests run as the host program, beside its DLL.
set(KES_WIN_LUA_PROGRAM "")
foreach(file lua53.dll lua.exe)
  if(KES_LUA_ROOT AND EXISTS ${KES_LUA_ROOT}/bin/${file})
    list(APPEND KES_WIN_LUA_PROGRAM ${KES_LUA_ROOT}/bin/${file})
  endif()
endforeach()
add_custom_target(kes_win_runtime ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KES_WIN_PROGRAM_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KES_WIN_RUNTIME_DLLS} ${KES_WIN_LUA_PROGRAM}
          ${KES_WIN_PROGRAM_DIR}
  COMMENT "Copying the C++ runtime and the interpreter into Program")

# Proof that the Wine set-up reports a crash: this program dereferences a
# null pointer, and win/test.sh stops when it exits 0.
add_executable(kes_crash_probe ${CMAKE_CURRENT_LIST_DIR}/crash_probe.cpp)
target_link_options(kes_crash_probe PRIVATE -static)
set_target_properties(kes_crash_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/win)

# A Lua module exports its luaopen_ entry point and nothing else: a .def
# file also turns off the linker's export-everything fallback, which would
# otherwise apply to a DLL without any dllexport.
function(kes_windows_module_exports name)
  set(def ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
  file(WRITE ${def} "EXPORTS\n    luaopen_${name}\n")
  target_sources(${name} PRIVATE ${def})
endfunction()
