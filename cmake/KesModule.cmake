# kes_lua_module(NAME SOURCES...): a Lua C module named NAME.so (no lib
# prefix) in the Scripts directory, linked against the shared interpreter,
# with host/lua/kes_lua_glue.h (its export macro) on the include path.
function(kes_lua_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_link_libraries(${name} PRIVATE PkgConfig::LUA kes_lua_glue)
  if(WIN32)
    kes_windows_module_exports(${name})
  endif()
endfunction()
