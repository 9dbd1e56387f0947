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

-- A finalizer that runs inside a call can replace any slot of the call's
-- frame (debug.setlocal), and of the Lua frames below it, and then collect
-- what the slot held. Each case below names what its finalizer takes (`pick`,
-- and `when` the call's top slot is one it waits for) and the call; the call
-- must go on safely: it raises "... taken away ..." or, where nothing that
-- was taken is read again, completes. Run under the sanitizers, a call that
-- reads freed memory or walks a non-table fails the child.
local SLOTS = [[
local treedoc = require "treedoc"
local mt = debug.getregistry().JSON
local calls = { [mt.__index] = true, [mt.__newindex] = true, [treedoc.Encode] = true, [treedoc.Decode] = true }
-- Tables `pick` may choose, and tables the finalizer empties after it took
-- the slots (so that what they held is freed too).
local marked = setmetatable({}, { __mode = "k" })
local emptied = setmetatable({}, { __mode = "k" })
-- What the slots get instead: false, or a number, which a walk that still
-- took the slot for a table would read as an address.
local pick, when, with = nil, nil, false
local armed, tampered = false, false
-- The value on top of the frame `level` levels up from the caller.
local function top_slot(level)
  local top
  for n = 1, math.huge do
    local name, v = debug.getlocal(level + 1, n)
    if not name then return top end
    top = v
  end
end
-- Level 3 is the function whose allocation ran the finalizer.
local function take()
  local info = debug.getinfo(3, "f")
  if not (info and calls[info.func]) then return false end
  if when and not when(top_slot(3)) then return false end
  local taken = false
  for level = 3, math.huge do
    if not debug.getinfo(level, "f") then break end
    for n = 1, math.huge do
      local name, v = debug.getlocal(level, n)
      if not name then break end
      if pick(v) then
        debug.setlocal(level, n, with)
        taken = taken or level == 3
      end
    end
  end
  -- Counted only when the call's own frame held it.
  return taken
end
local function arm()
  setmetatable({}, { __gc = function()
    if armed and not tampered and take() then
      tampered = true
      for t in pairs(emptied) do
        for k in pairs(t) do t[k] = nil end
      end
      collectgarbage(); collectgarbage()
    end
    arm()
  end })
end
local function run(fn)
  -- The checked interpreter collects at every allocation by itself, and a
  -- pause of 0 makes its Lua read past a stack it shrank (testlib.lua).
  if not os.getenv("KES_CHECKED_LUA") then
    collectgarbage("setpause", 0)
    collectgarbage("setstepmul", 1000)
  end
  arm()
  local ok, err
  for _ = 1, 5000 do
    armed = true
    ok, err = pcall(fn)
    armed = false
    if tampered then break end
  end
  collectgarbage("setpause", 200)
  collectgarbage("setstepmul", 200)
  if not tampered then
    print("never tampered")
  elseif ok or tostring(err):find("taken away", 1, true) then
    print("safe")
  else
    print(tostring(err))
  end
end
local docs = {}
for i = 1, 40 do docs[i] = treedoc.Decode("[" .. i .. "]") end
local strings = {}
for i = 1, 2000 do strings[i] = string.rep("v", 100) .. i end
local function unmarked_block(v) return type(v) == "userdata" and getmetatable(v) == nil end
local function is_string(v) return type(v) == "string" end
]]

local slot_cases = {
  { "Encode: the table it walks by its keys, replaced by a non-table", [[
pick, with = function(v) return marked[v] end, 1
run(function()
  local inner = {}
  for i = 1, 40 do inner["k" .. i] = docs[i] end
  marked[inner] = true
  return treedoc.Encode({ inner = inner })
end)
]] },
  { "Encode: the sequence it walks by index, replaced by a non-table", [[
pick, with = function(v) return marked[v] end, 1
run(function()
  local inner = {}
  for i = 1, 40 do inner[i] = docs[i] end
  marked[inner] = true
  return treedoc.Encode({ inner = inner })
end)
]] },
  { "Encode: an array it writes in key order, replaced by a non-table", [[
pick, with = function(v) return marked[v] end, 1
run(function()
  local inner = {}
  for i = 1, 40 do inner[2 * i] = docs[i] end
  marked[inner] = true
  return treedoc.Encode({ inner = inner })
end)
]] },
  { "Encode: the table of an array's keys, replaced by a non-table", [[
pick = function(v) return type(v) == "table" and #v == 40 and math.type(v[1]) == "integer" end
when, with = is_string, 1
run(function()
  local inner = {}
  for i = 1, 40 do inner[2 * i] = docs[i] end
  return treedoc.Encode({ inner = inner })
end)
]] },
  { "Encode: the order of an array's keys, freed while a document's text is made", [[
pick, when = unmarked_block, is_string
run(function()
  local inner = {}
  for i = 1, 40 do inner[2 * i] = docs[i] end
  return treedoc.Encode({ inner = inner })
end)
]] },
  { "Encode: the order of two keys, replaced by a userdata of its size", [[
pick, when, with = unmarked_block, is_string, io.stdout
run(function() return treedoc.Encode({ inner = { [2] = docs[1], [4] = docs[2] } }) end)
]] },
  { "Encode: the text's block, freed while a document's text is made", [[
pick, when = unmarked_block, is_string
run(function()
  local t = { string.rep("x", 9000) }
  for i = 1, 40 do t[i + 1] = docs[i] end
  return treedoc.Encode(t)
end)
]] },
  { "Encode: a document's text, freed while the text grows", [[
local long = treedoc.Decode('"' .. string.rep("d", 9000) .. '"')
pick, when = function(v) return type(v) == "string" and #v == 9002 end, unmarked_block
-- A short text first lets the last long one's block go: this one grows.
run(function() treedoc.Encode({ 1 }) return treedoc.Encode({ long }) end)
]] },
  { "Encode: the block the last text left, freed while a document's text is pushed", [[
pick, when = unmarked_block, is_string
run(function() return treedoc.Encode({ string.rep("b", 20000), docs[1], docs[2], docs[3] }) end)
]] },
  { "Encode: a document's text, replaced by a non-string", [[
pick = function(v) return type(v) == "string" and v:match("^%[%d+%]$") ~= nil end
when = is_string
run(function() return treedoc.Encode({ docs[1], docs[2], docs[3] }) end)
]] },
  { "Encode: the table given, replaced by a non-table while its handle is made", [[
pick, with = function(v) return marked[v] end, 1
run(function()
  local t = { 1 }
  marked[t] = true
  return treedoc.Encode(t)
end)
]] },
  { "Encode: the new handle, freed while the table is walked", [[
pick = function(v) return getmetatable(v) == mt end
run(function() return treedoc.Encode(strings) end)
]] },
  { "Encode: the new handle, freed in the walk's one growth", [[
pick = function(v) return getmetatable(v) == mt end
run(function() return treedoc.Encode({ string.rep("s", 9000) }) end)
]] },
  { "Encode: a float key's name, freed while the text grows", [[
pick, when = function(v) return type(v) == "string" and v:find("^%d+%.5$") ~= nil end, unmarked_block
run(function()
  local t = { k = true }
  for i = 1, 3000 do t[i + 0.5] = true end
  treedoc.Encode({ 1 })
  return treedoc.Encode(t)
end)
]] },
  { "Encode: a string it copies, freed while the text grows", [[
pick, when = function(v) return type(v) == "string" and #v == 20000 end, unmarked_block
run(function()
  local t = { string.rep("w", 20000) }
  emptied[t] = true
  treedoc.Encode({ 1 })
  return treedoc.Encode(t)
end)
]] },
  { "assignment: the handle assigned to, freed while the value is written", [[
pick = function(v) return getmetatable(v) == mt end
run(function() treedoc.Decode("{}").x = strings end)
]] },
  { "assignment: the handle assigned to, freed in the one growth of a table's text", [[
pick = function(v) return getmetatable(v) == mt end
run(function() treedoc.Decode("{}").x = { string.rep("s", 9000) } end)
]] },
  { "assignment: the handle assigned to, freed while a string with a zero byte is written", [[
pick = function(v) return getmetatable(v) == mt end
run(function() treedoc.Decode("{}").z = string.rep("a\0", 1300) end)
]] },
  { "assignment: the member's name, freed while the value is written", [[
local doc = treedoc.Decode("{}")
pick = function(v) return type(v) == "string" and v:sub(1, 8) == "kkkkkkkk" end
run(function() doc[string.rep("k", 60) .. "x"] = strings end)
]] },
  { "assignment: a string with a zero byte, freed while its text is written", [[
local doc = treedoc.Decode("{}")
pick, when = function(v) return type(v) == "string" and #v == 20000 end, unmarked_block
run(function() doc.z = string.rep("a\0", 10000) end)
]] },
  { "read: the handle read, freed while the member's handle is made", [[
pick = function(v) return getmetatable(v) == mt end
run(function() return treedoc.Decode('{"a":[1,2]}').a end)
]] },
  { "Decode: the text, freed while the handle is made", [[
pick = function(v) return type(v) == "string" and #v == 203 end
run(function() return treedoc.Decode(string.rep(" ", 200) .. "[1]") end)
]] },
  { "Decode: a text that is not JSON, freed while the collector is told of it", [[
-- The collector's steps run with the new handle on top.
pick, when = function(v) return type(v) == "string" and #v == 2003 end, function(v) return getmetatable(v) == mt end
run(function() return treedoc.Decode(string.rep(" ", 2000) .. "[1,") end)
]] },
  { "read: the handle read, freed while a float key's text is made", [[
pick = function(v) return getmetatable(v) == mt end
run(function() return treedoc.Decode('{"0.5":[1,2]}')[0.5] end)
]] },
  { "Decode: a number's text, freed as the number converts", [[
-- No "1234567" literal here: it would keep that string alive.
pick = function(v) return type(v) == "string" and tonumber(v) == 1234567 end
when = pick  -- the conversion's own allocation: the text on top
run(function() return treedoc.Decode(1234567) end)
]] },
}
for _, c in ipairs(slot_cases) do
  cases[#cases + 1] = { "a finalizer that replaces a slot: " .. c[1], SLOTS .. c[2], { "safe" } }
end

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
