# Lua 5.3 on Linux from KES_LUA_ROOT rather than pkg-config: include/,
# lib/liblua.so and bin/lua, as tools/checked_lua.sh lays them out. The
# modules, the C++ tests and the interpreter the Lua-level tests run in all
# use this one shared liblua.
find_path(LUA_INCLUDE_DIR lua.hpp PATHS ${KES_LUA_ROOT}/include NO_DEFAULT_PATH REQUIRED)
find_library(LUA_LIBRARY NAMES lua PATHS ${KES_LUA_ROOT}/lib NO_DEFAULT_PATH REQUIRED)
find_program(LUA_INTERPRETER NAMES lua PATHS ${KES_LUA_ROOT}/bin NO_DEFAULT_PATH REQUIRED)
# Same target name as the pkg-config one, so every folder links PkgConfig::LUA.
add_library(PkgConfig::LUA SHARED IMPORTED GLOBAL)
set_target_properties(PkgConfig::LUA PROPERTIES
  IMPORTED_LOCATION ${LUA_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LUA_INCLUDE_DIR})
# The include folder under pkg-config's name as well, for the folders that
# read it (tests/CMakeLists.txt: the headers a module may read).
set(LUA_INCLUDE_DIRS ${LUA_INCLUDE_DIR})
