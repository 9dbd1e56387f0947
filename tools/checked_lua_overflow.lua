-- Lua 5.3.6 built with HARDMEMTESTS (tools/checked_lua.sh) reads past the end
-- of a stack, with no module loaded:
--   build-checked/lua/bin/lua tools/checked_lua_overflow.lua
-- ASan: heap-buffer-overflow in traversethread (lgc.c), from luaC_fullgc at
-- OP_NEWTABLE (lvm.c). checkGC(L, ra + 1) sets L->top = ra + 1 and runs a
-- collection step when the collector is in debt (always, with a pause under
-- 100); that step shrinks the stack a deep call left large, moving it. Under
-- HARDMEMTESTS the macro then sets L->top = ra + 1 again for a full
-- collection, with ra still pointing into the old stack, and the traversal
-- walks from the new stack to that address. The stock build has no second
-- collection there and runs this script cleanly; so does the checked build
-- without HARDMEMTESTS. The fault sweep scenario treedoc_errors_inside_calls
-- meets it (setpause 20, calls that grow the stack) and is left out of
-- `bash run.sh checked`.
collectgarbage("setpause", 20)
local function deep(n)
  if n > 0 then return 1 + deep(n - 1) end
  return 0
end
deep(100)
local t = {}
print("no overflow", t)
