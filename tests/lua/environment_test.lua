-- The environment the Lua-level tests run in: require finds this folder's
-- files first and then, as for a script, the interpreter's default path.
local T = require "testlib"

local windows = package.config:sub(1, 1) == "\\"

T.case("package.path is this folder, then the interpreter's default path", function()
  local lua_path = os.getenv("LUA_PATH_5_3") or os.getenv("LUA_PATH")
  T.truthy(lua_path, "LUA_PATH is set")
  T.truthy(lua_path:find(";;", 1, true), "LUA_PATH keeps ';;' (the default path) : " .. lua_path)
  local first = lua_path:match("^[^;]+")
  T.eq(package.path:sub(1, #first), first, "this folder first")
  -- Both of Lua's default paths end with the current folder's templates.
  local current = windows and ".\\?.lua" or "./?.lua"
  T.truthy(package.path:find(";" .. current, #first, true), "the default path in " .. package.path)
end)

T.finish()
