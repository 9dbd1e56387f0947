-- A small test harness for the Lua-level tests: named cases, plain checks,
-- and a closing "N passed, N failed" line; the exit status is the verdict:
-- 0 passed, 77 every case skipped (ctest's SKIP_RETURN_CODE), 1 failed.
local T = { passed = 0, failed = 0, skipped = 0 }

local function fmt(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v) .. " (" .. (math.type(v) or type(v)) .. ")"
end

function T.case(name, fn)
  local ok, err = xpcall(fn, debug.traceback)
  if ok then
    T.passed = T.passed + 1
  elseif type(err) == "string" and err:find("__skip__", 1, true) then
    T.skipped = T.skipped + 1
    print("SKIP " .. name .. ": " .. err:gsub(".*__skip__", ""):gsub("\n.*", ""))
  else
    T.failed = T.failed + 1
    print("FAIL " .. name .. "\n  " .. tostring(err))
  end
end

-- CI runs with CI=true (.ci/run sets it), with the shared folder beside the
-- clone, the emulated host built and a shell to start child interpreters.
local function in_ci()
  local ci = os.getenv("CI")
  return ci ~= nil and ci ~= "" and ci ~= "0" and ci ~= "false"
end
T.in_ci = in_ci()

-- Skips the rest of a case whose prerequisite is missing. CI has every
-- prerequisite a case here asks for, so there a skip would only hide a
-- broken set-up: it fails the case instead.
function T.skip(why)
  if T.in_ci then error("skipped in CI, where it must run: " .. why, 0) end
  error("__skip__" .. why, 0)
end

-- Skips a case whose data in the shared folder is missing (a failure in CI).
function T.skip_without_shared(why)
  if T.in_ci then error("shared data missing in CI: " .. why, 0) end
  T.skip(why)
end

-- The size of a large case: n times KES_TEST_SCALE (default 1), at least 1.
-- A run where every allocation is slow (the checked interpreter collects
-- at each one) sets it below 1.
function T.scaled(n)
  local scale = tonumber(os.getenv("KES_TEST_SCALE") or "") or 1
  return math.max(1, math.floor(n * scale))
end

-- True under the checked interpreter (KES_CHECKED_LUA), which collects in
-- full at every allocation by itself. Its Lua reads past a stack it has just
-- shrunk when a collector step and that full collection meet (lgc.c
-- traversethread; tools/checked_lua_overflow.lua), which a pause of 0 makes
-- happen: cases that lower the pause to get finalizers at every allocation
-- leave it alone there.
T.checked_lua = os.getenv("KES_CHECKED_LUA") ~= nil

-- Runs fn with a collector that steps at nearly every allocation (pause 0),
-- so that finalizers run inside module calls; restores the settings after.
function T.with_eager_collector(fn)
  local pause, stepmul = collectgarbage("setpause", 200), collectgarbage("setstepmul", 200)
  if not T.checked_lua then
    collectgarbage("setpause", 0)
    collectgarbage("setstepmul", 1000)
  end
  local ok, err = pcall(fn)
  collectgarbage("setpause", pause)
  collectgarbage("setstepmul", stepmul)
  if not ok then error(err, 0) end
end

-- Equal in value and in Lua number subtype (3 and 3.0 differ here).
function T.eq(actual, expected, what)
  local same = actual == expected and math.type(actual) == math.type(expected)
  if actual ~= actual and expected ~= expected then same = true end  -- NaN
  if not same then
    error(string.format("%s: expected %s, got %s", what or "value", fmt(expected), fmt(actual)), 2)
  end
end

function T.truthy(v, what)
  if not v then error((what or "condition") .. " is false", 2) end
end

-- Calls fn and expects a Lua error whose message contains `needle` (plain).
function T.raises(needle, fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then error("expected an error containing " .. fmt(needle), 2) end
  if needle and not tostring(err):find(needle, 1, true) then
    error(string.format("error %s does not contain %s", fmt(tostring(err)), fmt(needle)), 2)
  end
  return err
end

-- The message of an error without the position the interpreter put before it.
function T.message(err)
  return tostring(err):match("^.-:%d+: (.*)$") or tostring(err)
end

-- The emulated host, where it is loaded (treedoc runs without it too). In
-- CI it is always built: without it the host checks of T.fails_with and
-- T.leak_checked would pass unchecked, so its absence fails there.
local function emulated_host()
  local ok, he = pcall(require, "hostemu")
  if ok and type(he) == "table" and he.live_blocks then return he end
  if T.in_ci then error("hostemu is missing in CI: " .. tostring(he), 0) end
  return nil
end

local function service_calls(he)
  return he.calls("add") + he.calls("modify") + he.calls("remove")
end

-- Calls call(...), which must raise `expected` exactly (T.message of the
-- error), and with the emulated host loaded checks that the failed call
-- reached no button service and left no host block behind.
function T.fails_with(expected, call, ...)
  local he = emulated_host()
  local blocks, calls
  if he then
    T.settle()
    blocks, calls = he.live_blocks(), service_calls(he)
  end
  local ok, err = pcall(call, ...)
  if ok then error("expected the error " .. fmt(expected) .. ", got none", 2) end
  if T.message(err) ~= expected then
    error(string.format("expected the error %s, got %s", fmt(expected), fmt(tostring(err))), 2)
  end
  if he then
    T.settle()
    T.eq(he.live_blocks(), blocks, "host blocks after: " .. expected)
    T.eq(service_calls(he), calls, "service calls after: " .. expected)
  end
end

-- A case body that runs fn and then checks that, once what fn made is
-- garbage, the host holds as many blocks as before (without the emulated
-- host it just runs fn). The locals of fn are garbage once it has returned,
-- so nothing needs setting to nil for the check.
function T.leak_checked(fn)
  return function()
    local he = emulated_host()
    T.settle()
    local before = he and he.live_blocks()
    fn()
    T.settle()
    if he then T.eq(he.live_blocks(), before, "host blocks once the case's values are garbage") end
  end
end

-- One value of every kind a script can pass, with the name the interpreter
-- gives its type in an argument error; new values at every call.
function T.samples()
  local he, treedoc, toolstrip = require "hostemu", require "treedoc", require "toolstrip"
  local view = CustomButtonClickData(he.block(40))
  assert(view, "a click view")
  return {
    { nil, "nil" },
    { true, "boolean" },
    { 7, "number" },
    { 2.5, "number" },
    { "text", "string" },
    { {}, "table" },
    { setmetatable({}, { __name = "Thing" }), "Thing" },
    { print, "function" },
    { coroutine.create(function() end), "thread" },
    { he.icon("icon"), "light userdata" },
    { toolstrip.AddButton(1), "light userdata" },  -- the null pointer
    { io.stdout, "FILE*" },
    { he.block(16), "userdata" },
    { view, "CustomButtonClickData" },
    { treedoc.Decode("[1]"), "JSON" },
  }
end

-- The folder of this file, as the interpreter loaded it.
local here = debug.getinfo(1, "S").source:sub(2):match("^(.*[/\\])") or ""

-- The shared folder beside the clone: KES_SHARED_DIR when set, else the one
-- next to the repository this file is in.
function T.shared_dir()
  local dir = os.getenv("KES_SHARED_DIR")
  if dir and dir ~= "" then return dir end
  return here .. "../../../shared"
end

function T.read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("a")
  f:close()
  return s
end

-- The names of the files in a directory, sorted; nil when it cannot be
-- listed (absent, or no shell to ask).
function T.list_dir(path)
  local windows = package.config:sub(1, 1) == "\\"
  local command = windows and ('dir /b "' .. path:gsub("/", "\\") .. '" 2>nul')
                           or ("ls -1 '" .. path:gsub("'", "'\\''") .. "' 2>/dev/null")
  local ok, pipe = pcall(io.popen, command)
  if not ok or not pipe then return nil end
  local names = {}
  for line in pipe:lines() do
    line = line:gsub("\r$", "")
    if line ~= "" then names[#names + 1] = line end
  end
  pipe:close()
  if #names == 0 then return nil end
  table.sort(names)
  return names
end

-- The keys of a table, sorted and joined with commas.
function T.sorted_keys(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  return table.concat(keys, ",")
end

-- A chain of `depth` tables, each the first element of the one around it;
-- returns the outermost and the innermost.
function T.nest(depth)
  local root = {}
  local t = root
  for _ = 2, depth do
    t[1] = {}
    t = t[1]
  end
  return root, t
end

-- Two full collections: finalizers of the first run, and what they freed goes.
function T.settle()
  collectgarbage()
  collectgarbage()
end

function T.finish()
  collectgarbage()
  collectgarbage()
  local line = string.format("%d passed, %d failed", T.passed, T.failed)
  if T.skipped > 0 then line = line .. string.format(", %d skipped", T.skipped) end
  print(line)
  if T.failed > 0 or T.passed + T.skipped == 0 then os.exit(1, true) end
  os.exit(T.passed == 0 and 77 or 0, true)
end

return T
