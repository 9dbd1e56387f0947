-- treedoc: handles used by finalizers while the interpreter state closes.
-- Each case runs a script in a child interpreter (the same one, with the same
-- module paths and, in the sanitizer build, the same preloaded runtime), since
-- what is checked happens in lua_close. The script prints what its finalizers
-- see; errors in finalizers at close are silent, so the printed lines are the
-- verdict, together with the exit status.
local T = require "testlib"

local function interpreter()
  local i = -1
  while arg[i - 1] do i = i - 1 end
  return arg[i]
end

-- Runs `script` in a child interpreter; returns its output (stdout and
-- stderr) and whether it exited with status 0.
local function run_child(script)
  local exe = interpreter()
  if not exe then T.skip("the interpreter's own path is unknown") end
  local path = os.tmpname()
  local f = io.open(path, "wb")
  if not f then T.skip("cannot write a script for the child interpreter") end
  -- Unbuffered, so that what was printed shows even when the child crashes.
  f:write('io.stdout:setvbuf("no") print("child started")\n', script)
  f:close()
  local command = '"' .. exe .. '" "' .. path .. '" 2>&1'
  -- cmd.exe drops the outermost quotes of a command line.
  if package.config:sub(1, 1) == "\\" then command = '"' .. command .. '"' end
  local ok, pipe = pcall(io.popen, command)
  if not ok or not pipe then
    os.remove(path)
    T.skip("cannot start a child interpreter")
  end
  local output = pipe:read("a")
  local closed, _, code = pipe:close()
  os.remove(path)
  if not output:find("child started", 1, true) then T.skip("the child interpreter did not run: " .. output) end
  return output, closed and (code == nil or code == 0)
end

-- What a finalizer prints about a handle: its text, a member, its length and
-- what an assignment says.
local REPORT = [[
local function report(label, h)
  local ok, err = pcall(function() h.x = 1 end)
  print(label, tostring(h), tostring(h.a), tostring(h.b), #h, ok, (tostring(err):gsub("^.-:%d+: ", "")))
end
]]

local CLEARED = "\tnull\tnil\tnil\t0.0\tfalse\tcannot set member 'x' of a JSON null"

local cases = {
  {
    "a handle made by a newer finalizer, read by an older one",
    [[
local keep = {}
old = setmetatable({}, { __gc = function() report("decoded", keep.h) end })
local treedoc = require "treedoc"
new = setmetatable({}, { __gc = function() keep.h = treedoc.Decode('{"a":"x","b":[1]}') end })
]],
    { "decoded" .. CLEARED },
  },
  {
    "member and Encode handles made at close, and one made before",
    [[
local keep = {}
old = setmetatable({}, { __gc = function()
  report("member", keep.member)
  report("encoded", keep.encoded)
  report("early", keep.early)
end })
local treedoc = require "treedoc"
keep.early = treedoc.Decode('{"a":"early"}')
local source = treedoc.Decode('{"m":{"a":"y","b":[2]}}')
new = setmetatable({}, { __gc = function()
  keep.member = source.m
  keep.encoded = treedoc.Encode{ "z", { 3 } }
  print("at close", tostring(keep.member), tostring(keep.encoded))
end })
]],
    {
      'at close\t{"a":"y","b":[2]}\t["z",[3]]',
      "member" .. CLEARED,
      "encoded" .. CLEARED,
      "early" .. CLEARED,
    },
  },
  {
    "a module function called after the keeper is closed",
    [[
old = setmetatable({}, { __gc = function()
  local ok, err = pcall(treedoc.Decode, "[1]")
  print("decode", ok, (tostring(err):gsub("^.-:%d+: ", "")))
end })
treedoc = require "treedoc"
]],
    { "decode\tfalse\tthe interpreter state is closing" },
  },
  -- The keeper is reachable through the debug library, as every handle's
  -- user value and from the registry; a script that changes a handle's user
  -- value must not take its document or the state down with it. Run in a
  -- child interpreter too, since what it breaks can crash it.
  {
    "a container read from a handle whose user value a script replaced",
    [[
local treedoc = require "treedoc"
for _, v in ipairs({ "nil", "table", "file" }) do
  local d = treedoc.Decode('{"a":[1],"b":{"c":2}}')
  debug.setuservalue(d, v == "table" and {} or v == "file" and io.stdout or nil)
  local ok, a, b = pcall(function() return d.a, d.b end)
  print(v, ok, tostring(a), tostring(b), tostring(d))
end
]],
    {
      'nil\ttrue\t[1]\t{"c":2}\t{"a":[1],"b":{"c":2}}',
      'table\ttrue\t[1]\t{"c":2}\t{"a":[1],"b":{"c":2}}',
      'file\ttrue\t[1]\t{"c":2}\t{"a":[1],"b":{"c":2}}',
    },
  },
  -- With the user value replaced and the keeper taken out of the registry,
  -- a collection frees the keeper: the handle must not read it after.
  {
    "a handle whose keeper a script freed, also when a new keeper takes its place",
    [[
local treedoc = require "treedoc"
local mt = debug.getregistry().JSON
local doc = treedoc.Decode('{"a":[1,2,3],"b":"x"}')
local reg, keeper = debug.getregistry(), debug.getuservalue(doc)
debug.setuservalue(doc, nil)
for k, v in pairs(reg) do if v == keeper then reg[k] = nil end end
keeper = nil
collectgarbage(); collectgarbage(); collectgarbage()
report("freed", doc)
-- The new keeper Decode makes may well be where the freed one was.
local fresh = treedoc.Decode('{"a":"y"}')
report("replaced", doc)
print("fresh", tostring(fresh), fresh.a)
mt.__gc(doc)
print("by hand", tostring(doc))
kept_till_close = doc
]],
    { "freed" .. CLEARED, "replaced" .. CLEARED, 'fresh\t{"a":"y"}\ty', "by hand\tnull" },
  },
  {
    "the keeper taken away by a finalizer in the middle of a read",
    [[
local treedoc = require "treedoc"
-- The checked interpreter collects at every allocation by itself, and a
-- pause of 0 makes its Lua read past a stack it shrank (testlib.lua).
if not os.getenv("KES_CHECKED_LUA") then
  collectgarbage("setpause", 0)
  collectgarbage("setstepmul", 1000)
end
local doc, reading, tampered
local function arm()
  setmetatable({}, { __gc = function()
    if reading and not tampered then
      tampered = true
      local reg, keeper = debug.getregistry(), debug.getuservalue(doc)
      debug.setuservalue(doc, nil)
      for k, v in pairs(reg) do if v == keeper then reg[k] = nil end end
      keeper = nil
      collectgarbage(); collectgarbage()
    end
    arm()
  end })
end
arm()
local member
repeat
  doc = treedoc.Decode('{"a":[1,2,3],"b":"x"}')
  reading = true
  member = doc.a
  reading = false
until tampered
collectgarbage("setpause", 200)
collectgarbage("setstepmul", 200)
print("member", tostring(member), #member)
report("tampered", doc)
member = nil
collectgarbage(); collectgarbage(); collectgarbage()
report("freed", doc)
]],
    { "member\t[1,2,3]\t3.0", "tampered" .. CLEARED, "freed" .. CLEARED },
  },
  -- debug.setlocal reaches the stack slots of a C function too: a finalizer
  -- that runs inside a call can take away the keeper the call holds there.
  {
    "a finalizer that replaces the keeper in a call's own stack slot",
    [[
local treedoc = require "treedoc"
local mt = debug.getregistry().JSON
local doc, calling, tampered
local function take_keeper()
  local reg, keeper = debug.getregistry(), debug.getuservalue(doc)
  debug.setuservalue(doc, nil)
  for k, v in pairs(reg) do if v == keeper then reg[k] = nil end end
  for level = 2, math.huge do
    local info = debug.getinfo(level, "f")
    if not info then break end
    if info.func == mt.__index or info.func == treedoc.Encode then
      for n = 1, math.huge do
        local name, v = debug.getlocal(level, n)
        if not name then break end
        if v == keeper then debug.setlocal(level, n, false) end
      end
    end
  end
  keeper = nil
  collectgarbage(); collectgarbage()
end
local function arm()
  setmetatable({}, { __gc = function()
    if calling and not tampered then
      tampered = true
      take_keeper()
    end
    arm()
  end })
end
-- The checked interpreter collects at every allocation by itself, and a
-- pause of 0 makes its Lua read past a stack it shrank (testlib.lua).
if not os.getenv("KES_CHECKED_LUA") then
  collectgarbage("setpause", 0)
  collectgarbage("setstepmul", 1000)
end
arm()
local calls = { { "read", function() return doc.a end }, { "Encode", function(t) return treedoc.Encode(t) end } }
for _, c in ipairs(calls) do
  local result
  tampered = false
  repeat
    result = nil
    doc = treedoc.Decode('{"a":[1,2,3],"b":"x"}')
    local arg = { doc }
    collectgarbage(); collectgarbage()
    calling = true
    result = c[2](arg)
    calling = false
  until tampered
  collectgarbage(); collectgarbage(); collectgarbage()
  print(c[1], tostring(result), tostring(doc))
end
collectgarbage("setpause", 200)
collectgarbage("setstepmul", 200)
]],
    { "read\tnil\tnull", "Encode\tnull\tnull" },
  },
  -- The same reach takes away a userdata a call has just made (a new handle,
  -- the block a long text is written into) and a collection frees it: the
  -- call must not write into it, nor copy from it.
  {
    "a finalizer that takes away the userdata a call is making",
    [[
local treedoc = require "treedoc"
local mt = debug.getregistry().JSON
local calling, tampered
local function take_blocks()
  local taken = false
  for level = 2, math.huge do
    local info = debug.getinfo(level, "f")
    if not info then break end
    if info.func == mt.__index or info.func == mt.__newindex or info.func == treedoc.Encode then
      for n = 1, math.huge do
        local name, v = debug.getlocal(level, n)
        if not name then break end
        if type(v) == "userdata" and getmetatable(v) == nil then
          debug.setlocal(level, n, false)
          taken = true
        end
      end
    end
  end
  collectgarbage(); collectgarbage()
  return taken
end
local function arm()
  setmetatable({}, { __gc = function()
    if calling and not tampered then tampered = take_blocks() end
    arm()
  end })
end
local big = {}
for i = 1, 2000 do big[i] = string.rep("v", 100) .. i end
-- As above: the checked interpreter collects at every allocation by itself.
if not os.getenv("KES_CHECKED_LUA") then
  collectgarbage("setpause", 0)
  collectgarbage("setstepmul", 1000)
end
arm()
local doc = treedoc.Decode('{"a":[1,2,3]}')
local calls = {
  { "read", function() return doc.a end },
  { "Encode", function() return treedoc.Encode(big) end },
  { "assignment", function() doc.x = big end },
}
for _, c in ipairs(calls) do
  local ok, err
  tampered = false
  repeat
    calling = true
    ok, err = pcall(c[2])
    calling = false
  until tampered
  print(c[1], ok or err:match("taken away") or err, tostring(doc.a))
end
collectgarbage("setpause", 200)
collectgarbage("setstepmul", 200)
]],
    { "read\ttaken away\t[1,2,3]", "Encode\ttaken away\t[1,2,3]", "assignment\ttaken away\t[1,2,3]" },
  },
  {
    "the metatables a new handle and a new keeper get, replaced by a script",
    [[
local treedoc = require "treedoc"
local doc = treedoc.Decode('{"a":[1],"b":2}')
local mt = getmetatable(doc)
local reg = debug.getregistry()
debug.setupvalue(mt.__index, 1, 42)
local ok, a = pcall(function() return doc.a end)
print("member", ok, tostring(ok and mt.__tostring(a)), doc.b)
for k, v in pairs(reg) do if v == debug.getuservalue(doc) then reg[k] = nil end end
reg["treedoc.keeper"] = 42
local fresh = treedoc.Decode("[3]")
print("decoded", tostring(fresh), tostring(doc))
]],
    { "member\ttrue\t[1]\t2.0", "decoded\t[3]\t{\"a\":[1],\"b\":2}" },
  },
  {
    "a foreign userdata given the JSON metatable",
    [[
local treedoc = require "treedoc"
local mt = debug.getregistry().JSON
local file = io.stdout
local was = debug.getmetatable(file)
debug.setmetatable(file, mt)
for _, c in ipairs({
  { "index", function() return file.a end },
  { "newindex", function() file.a = 1 end },
  { "tostring", function() return tostring(file) end },
  { "len", function() return #file end },
  { "gc", function() return mt.__gc(file) end },
}) do
  local ok, err = pcall(c[2])
  print(c[1], ok, tostring(err):match("%(JSON expected, got [%w ]+%)"))
end
print("Encode", tostring(treedoc.Encode({ file, { f = file } })))
local doc = treedoc.Decode("{}")
doc.f = file
print("assigned", tostring(doc))
debug.setmetatable(file, was)
]],
    {
      "index\tfalse\t(JSON expected, got userdata)",
      "newindex\tfalse\t(JSON expected, got userdata)",
      "tostring\tfalse\t(JSON expected, got userdata)",
      "len\tfalse\t(JSON expected, got userdata)",
      "gc\tfalse\t(JSON expected, got userdata)",
      'Encode\t[{},{"f":{}}]',
      'assigned\t{"f":null}',
    },
  },
}

for _, c in ipairs(cases) do
  T.case(c[1], function()
    local output, exited = run_child(REPORT .. c[2])
    local lines = {}
    for line in output:gmatch("[^\n]+") do
      if line ~= "child started" then lines[#lines + 1] = line end
    end
    T.truthy(exited, "the child exits cleanly; its output:\n" .. output)
    T.eq(table.concat(lines, "\n"), table.concat(c[3], "\n"), "what the finalizers print")
  end)
end

T.finish()
