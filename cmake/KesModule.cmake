# kes_lua_module(NAME SOURCES...): a Lua C module named NAME.so (no lib
# prefix) in the Scripts directory, linked against the shared interpreter.
function(kes_lua_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_link_libraries(${name} PRIVATE PkgConfig::LUA)
  if(WIN32)
    kes_windows_module_exports(${name})
  endif()
endfunction()
