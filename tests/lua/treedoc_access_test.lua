-- treedoc: reading members (__index) and assigning them (__newindex).
local T = require "testlib"
local treedoc = require "treedoc"
local toolstrip = require "toolstrip"

local Decode, Encode = treedoc.Decode, treedoc.Encode

T.case("members read back by kind", function()
  local doc = Decode('{"i":7,"f":2.5,"d":2.0,"big":3000000000,"lim":9007199254740992,'
    .. '"huge":9007199254740993,"neg":-9007199254740993,"max":9223372036854775807,'
    .. '"e":1e300,"s":"a\\u0000b","empty":"","t":true,"no":false,"n":null}')
  local cases = {
    { "i", 7.0 }, { "f", 2.5 }, { "d", 2.0 }, { "big", 3000000000.0 }, { "lim", 9007199254740992.0 },
    { "huge", 9007199254740993 }, { "neg", -9007199254740993 }, { "max", math.maxinteger },
    { "e", 1e300 }, { "s", "a\0b" }, { "empty", "" }, { "t", true }, { "no", false },
    { "n", nil }, { "missing", nil },
  }
  for _, c in ipairs(cases) do T.eq(doc[c[1]], c[2], c[1]) end
end)

T.case("an error raised while a long string member is pushed reaches the caller as it was", T.leak_checked(function()
  -- A call hook that raises at the first call of a function it does not
  -- know: the push of a string past the short copy is such a call.
  local doc = Decode('{"long":"' .. string.rep("x", 300) .. '","short":"s","256":"' .. string.rep("y", 256)
    .. '","257":"' .. string.rep("z", 257) .. '"}')
  local index = getmetatable(doc).__index
  local function read(key)
    local known = { [pcall] = true, [index] = true, [debug.sethook] = true }
    debug.sethook(function()
      if not known[debug.getinfo(2, "f").func] then
        debug.sethook()
        error("raised by the hook", 0)
      end
    end, "c")
    local ok, v = pcall(index, doc, key)
    debug.sethook()
    return ok, v
  end
  local ok, err = read("long")
  T.eq(ok, false, "the long read fails")
  T.eq(err, "raised by the hook")
  ok, err = read("short")
  T.eq(ok, true, "the short read calls nothing")
  T.eq(err, "s")
  -- 256 bytes are short, 257 long.
  T.eq(read("256"), true, "a 256-byte read")
  ok, err = read("257")
  T.eq(ok, false, "a 257-byte read")
  T.eq(err, "raised by the hook")
  T.eq(doc["257"], string.rep("z", 257))
  T.eq(doc.long, string.rep("x", 300))
end))

T.case("scalar member reads take no Lua memory", function()
  -- Only a container read makes a handle; with the collector stopped the
  -- heap shows any other allocation. Short strings are interned, so a read
  -- of one that exists allocates nothing either.
  local doc = Decode('{"n":null,"i":7,"f":2.5,"huge":9007199254740993,"t":true,"no":false,"s":"s","e":"",'
    .. '"list":[1,null]}')
  local list = doc.list
  local reads = {
    { doc, "n" }, { doc, "i" }, { doc, "f" }, { doc, "huge" }, { doc, "t" }, { doc, "no" }, { doc, "s" },
    { doc, "e" }, { doc, "missing" }, { list, 1 }, { list, 2 }, { list, 3 },
  }
  local function grown(d, k)
    local before = collectgarbage("count")
    for _ = 1, 10 do local _ = d[k] end
    return (collectgarbage("count") - before) * 1024
  end
  collectgarbage()
  collectgarbage("stop")
  grown(doc, "i")  -- the call's frames, which a collection gives back
  local growth = {}
  for _, r in ipairs(reads) do growth[#growth + 1] = r[2] .. ":" .. grown(r[1], r[2]) end
  T.truthy(grown(doc, "list") > 0, "a container read makes a handle")
  collectgarbage("restart")
  T.eq(table.concat(growth, " "), "n:0.0 i:0.0 f:0.0 huge:0.0 t:0.0 no:0.0 s:0.0 e:0.0 missing:0.0 1:0.0 2:0.0 3:0.0")
end)

T.case("keys that are neither strings nor numbers read nil", function()
  local doc = Decode('{"true":1,"1":2}')
  T.eq(doc[true], nil)
  T.eq(doc[{}], nil)
  T.eq(doc[print], nil)
  T.eq(doc[1], 2.0)
end)

T.case("array elements are read by position", function()
  local a = Decode('[10,"x",[3],{"k":1}]')
  T.eq(a[1], 10.0)
  T.eq(a["1"], 10.0)
  T.eq(a[1.0], 10.0)
  T.eq(a[2], "x")
  T.eq(a[#a].k, 1.0)
  T.eq(tostring(a[3]), "[3]")
  for _, k in ipairs({ 0, 5, -1, 1.5, "01", " 1", "x", math.maxinteger, math.mininteger, 2^63 }) do
    T.eq(a[k], nil, tostring(k))
  end
end)

T.case("a member read from a duplicated name is the first", function()
  T.eq(Decode('{"a":1,"a":2}').a, 1.0)
end)

T.case("scalar documents have no members", function()
  for _, text in ipairs({ '"str"', "5", "true", "null" }) do
    T.eq(Decode(text).x, nil, text)
    T.eq(Decode(text)[1], nil, text)
  end
end)

T.case("a container member comes back as an independent document", function()
  local doc = Decode('{"o":{"k":1},"a":[1,2]}')
  local o = doc.o
  T.eq(getmetatable(o), debug.getregistry().JSON)
  T.eq(tostring(o), '{"k":1}')
  o.k = 2
  o.extra = true
  T.eq(tostring(doc), '{"o":{"k":1},"a":[1,2]}')
  local a = doc.a
  doc.a[3] = 3
  doc.a = { "replaced" }
  T.eq(tostring(a), "[1,2]")
  T.eq(tostring(doc), '{"o":{"k":1},"a":["replaced"]}')
  T.eq(tostring(o), '{"k":2,"extra":true}')
end)

-- The count of values a call gives, then the values; allocates nothing.
local function counted(...) return select("#", ...), ... end

T.case("a member read gives one value and an assignment none, whatever the path", function()
  local JSON = debug.getregistry().JSON
  local doc = Decode('{"s":"x","n":null,"o":{"k":1}}')
  local cleared = Decode("[1]")
  JSON.__gc(cleared)
  local reads = {
    { doc, "s", "x" }, { doc, "n", nil }, { doc, "missing", nil }, { doc, true, nil }, { doc, {}, nil },
    { cleared, "a", nil }, { cleared, 1, nil },
  }
  for i, r in ipairs(reads) do
    local n, v = counted(JSON.__index(r[1], r[2]))
    T.eq(n, 1, "values of read " .. i)
    T.eq(v, r[3], "read " .. i)
  end
  T.eq(counted(JSON.__index(doc, "o")), 1, "values of a container read")
  local writes = { { "s", "y" }, { "new", 1 }, { "o", { 1 } }, { "s", print }, { "n", nil }, { "d", doc } }
  for _, w in ipairs(writes) do
    T.eq(counted(JSON.__newindex(doc, w[1], w[2])), 0, "values of the assignment of " .. w[1])
  end
  T.eq(tostring(doc), '{"s":"y","n":null,"o":[1],"new":1,"d":{"s":"y","n":null,"o":[1],"new":1}}')
end)

T.case("a container read gives a handle with its document's metatable, whatever the registry's JSON is", function()
  local registry = debug.getregistry()
  local JSON = registry.JSON
  local doc = Decode('{"o":{"k":1}}')
  registry.JSON = {}
  local ok, o = pcall(function() return doc.o end)
  registry.JSON = JSON
  T.truthy(ok, tostring(o))
  T.eq(getmetatable(o), JSON)
  T.eq(o.k, 1.0)
end)

T.case("a container read works when a script replaced the handle's user value", function()
  -- The keeper is then looked up in the registry. Fresh keys, with the
  -- collector stepping at every allocation, are held by the call alone,
  -- also when a finalizer's assignment makes the read look its key up again.
  local doc = Decode('{"o1":{"k":1},"o2":[2],"0.5":[3]}')
  debug.setuservalue(doc, {})
  local index = debug.getregistry().JSON.__index
  local arm
  arm = function() setmetatable({}, { __gc = function() doc.z = 1; arm() end }) end
  T.with_eager_collector(function()
    arm()
    for i = 1, 400 do
      local n = i % 2 + 1
      T.eq(tostring(index(doc, "o" .. n)), n == 1 and '{"k":1}' or "[2]")
      T.eq(tostring(index(doc, 1 / 2)), "[3]")
    end
  end)
  arm = function() end
  T.eq(type(debug.getuservalue(doc)), "table")
  T.eq(debug.getuservalue(doc.o1), debug.getuservalue(Decode("[]")), "the member read's keeper")
end)

T.case("a container read gives a handle held by its document's keeper, whatever the key and the arguments", function()
  -- The keeper found by the handle check stays on the stack below what the
  -- read pushes after it: a float key's text, extra arguments of a call by
  -- hand; finalizers that assign run in between.
  local doc = Decode('{"0.5":[3],"1":{"k":1},"o":[[4]]}')
  local keeper = debug.getuservalue(doc)
  local index = debug.getregistry().JSON.__index
  local cases = {
    { function() return doc[0.5] end, "[3]" },
    { function() return doc[1] end, '{"k":1}' },
    { function() return doc[1.0] end, '{"k":1}' },
    { function() return index(doc, 0.5, "extra", {}) end, "[3]" },
    { function() return index(doc, "o", nil, 1, 2, 3) end, "[[4]]" },
    { function() return doc.o[1] end, "[4]" },
  }
  local arm
  arm = function() setmetatable({}, { __gc = function() doc.z = 1; arm() end }) end
  T.with_eager_collector(function()
    arm()
    for round = 1, 50 do
      for i, c in ipairs(cases) do
        local member = c[1]()
        T.eq(tostring(member), c[2], "case " .. i .. ", round " .. round)
        T.eq(debug.getuservalue(member), keeper, "case " .. i)
      end
    end
  end)
  arm = function() end
  -- The document's own keeper also when the registry holds another one.
  local registry, slot = debug.getregistry(), nil
  for k, v in pairs(registry) do
    if v == keeper then slot = k end
  end
  registry[slot] = nil
  T.truthy(debug.getuservalue(Decode("[]")) ~= keeper, "a new keeper in the registry")
  T.eq(debug.getuservalue(doc[1]), keeper, "the member read's keeper")
  registry[slot] = keeper
end)

T.case("a container read keeps the bound of its nesting", function()
  -- Read 999 deep from a document 1000 deep, and wrapped once more: 1000
  -- levels are a document, 1001 are refused.
  local outer = Decode(string.rep("[", 1000) .. string.rep("]", 1000))
  local wrapped = Decode("[]")
  wrapped[1] = outer[1]
  T.eq(#wrapped, 1.0)
  local target = Decode("[]")
  T.raises("nested deeper than 1000 levels", function() target[1] = wrapped end)
  T.eq(tostring(target), "[]")
end)

T.case("a container read that a finalizer interrupts returns the member as it now stands", function()
  -- With the collector stepping at every allocation, a finalizer armed
  -- outside the read runs at the first allocation inside it; reading a
  -- container member with a string key allocates first for the new handle,
  -- after the member was found. A finalizer that runs while no read is on
  -- arms the next one.
  local JSON = debug.getregistry().JSON
  local changes = {
    { "a string", function(d) d.m = "text" end, "text" },
    { "a number", function(d) d.m = 5 end, 5.0 },
    { "false", function(d) d.m = false end, false },
    { "null", function(d) d.m = nil end, nil },
    { "a cleared document", function(d) getmetatable(d).__gc(d) end, nil },
    -- still a container: a handle to it as it now is
    { "another container", function(d) d.m = { x = 1 } end, '{"x":1}' },
  }
  T.with_eager_collector(function()
    for _, c in ipairs(changes) do
      for _ = 1, 20 do
        local doc = Decode('{"m":[1,2]}')
        local reading, fired = false, false
        local function arm()
          setmetatable({}, { __gc = function()
            if reading then
              c[2](doc)
              fired = true
            else
              arm()
            end
          end })
        end
        arm()
        local v, results
        for _ = 1, 100000 do
          reading = true
          results, v = counted(JSON.__index(doc, "m"))
          reading = false
          if fired then break end
        end
        T.truthy(fired, c[1] .. ": the finalizer ran during a read")
        T.eq(results, 1, c[1] .. ": values the read gives")
        if getmetatable(v) == JSON then v = tostring(v) end
        T.eq(v, c[3], c[1])
      end
    end
  end)
end)

T.case("a finalizer that changes the document during a table assignment makes it fail", function()
  -- Float keys make the walk allocate (their names, the sort), so the
  -- collector runs during it.
  local big = {}
  for i = 1, 2000 do big[i + 0.5] = i end
  local changes = {
    { "made a non-empty array", function(d) d[1] = 1 end, "the document changed during the assignment", "[1]" },
    { "released", function(d) debug.getregistry().JSON.__gc(d) end,
      "the document was released during the assignment", "null" },
  }
  T.with_eager_collector(function()
    for _, c in ipairs(changes) do
      local doc = Encode({})
      local assigning, fired = false, false
      local function arm()
        setmetatable({}, { __gc = function()
          if not assigning then return arm() end
          fired = true
          c[2](doc)
        end })
      end
      local function assign() doc.name = big end
      collectgarbage()
      arm()
      -- Nothing allocates from here to the walk.
      assigning = true
      local ok, err = pcall(assign)
      assigning = false
      T.truthy(fired, c[1] .. ": the finalizer ran during the walk")
      T.eq(ok, false, c[1])
      T.truthy(tostring(err):find(c[3], 1, true), c[1] .. ": " .. tostring(err))
      T.eq(tostring(doc), c[4], c[1])
    end
  end)
end)


T.case("a finalizer that adds the member during a table assignment makes it a replacement", function()
  -- The walk runs a finalizer that stores the very member the assignment
  -- was to add: the table then takes that member's place, once.
  local big = {}
  for i = 1, 2000 do big[i + 0.5] = i end
  local cases = {
    { "object member", '{"a":1}', "name", function(doc) return select(2, tostring(doc):gsub('"name":', "")) end, 1 },
    { "array element", "[1]", 2, function(doc) return #doc end, 2.0 },
  }
  T.with_eager_collector(function()
    for _, c in ipairs(cases) do
      local label, text, key, count, once = c[1], c[2], c[3], c[4], c[5]
      local doc = Decode(text)
      local assigning, fired = false, false
      local function arm()
        setmetatable({}, { __gc = function()
          if not assigning then return arm() end
          if not fired then doc[key] = 0 end
          fired = true
        end })
      end
      local function assign() doc[key] = big end
      collectgarbage()
      arm()
      assigning = true
      local ok, err = pcall(assign)
      assigning = false
      T.truthy(ok, label .. ": " .. tostring(err))
      T.truthy(fired, label .. ": the finalizer ran during the walk")
      T.eq(count(doc), once, label)
      T.eq(type(doc[key]), "userdata", label .. ": the table took the member's place")
    end
  end)
end)

T.case("a handle released by a finalizer mid-call stays released while other documents are made", function()
  -- The finalizer calls the victim's __gc by hand and decodes another
  -- document, which may take the host block the victim gave back.
  local JSON = debug.getregistry().JSON
  -- Float keys make the walk allocate (their names, the sort).
  local big = {}
  for i = 1, 200 do big[i + 0.5] = i end
  local function refused(ok, err)
    err = tostring(err)
    return not ok and (err:find("released during the assignment", 1, true) or err:find("of a JSON null", 1, true))
  end
  local ops = {
    { "container read", function(v) return v.a end, function(ok, r) return ok and r == nil end },
    { "table assignment", function(v) v.b = big end, refused },
    { "float key assignment", function(v) v[0.5] = 1 end, refused },
  }
  T.with_eager_collector(function()
    for _, op in ipairs(ops) do
      local victim, keep, armed, fired = nil, {}, false, false
      local function arm()
        setmetatable({}, { __gc = function()
          if armed then
            armed, fired = false, true
            JSON.__gc(victim)
            keep[#keep % 8 + 1] = Decode('{"a":"another document"}')
          end
          arm()
        end })
      end
      arm()
      for _ = 1, 100000 do
        victim = Decode('{"a":{"x":1}}')
        armed = true
        local ok, r = pcall(op[2], victim)
        local was_fired = fired and not armed
        armed = false
        if was_fired then
          T.truthy(op[3](ok, r), op[1] .. ": " .. tostring(r))
          for _, other in ipairs(keep) do T.eq(tostring(other), '{"a":"another document"}', op[1]) end
          break
        end
      end
      T.truthy(fired, op[1] .. ": the finalizer ran during the call")
    end
  end)
end)

T.case("Encode whose new handle a finalizer releases stores into no other handle", T.leak_checked(function()
  -- A finalizer during the walk reaches Encode's handle through the debug
  -- library, releases it and makes a container read.
  local gc = debug.getregistry().JSON.__gc
  local other = Decode('{"inner":{"mine":true}}')
  local stolen
  -- Acts when it runs inside Encode, else arms the next one.
  local function arm()
    setmetatable({}, { __gc = function()
      if stolen then return end
      for level = 2, 30 do
        local info = debug.getinfo(level, "f")
        if not info then break end
        if info.func == Encode then
          -- Encode's new handle: the JSON userdata among its stack slots.
          for slot = 1, 10 do
            local _, h = debug.getlocal(level, slot)
            if getmetatable(h) == debug.getregistry().JSON then
              gc(h)
              stolen = other.inner
              return
            end
          end
        end
      end
      arm()
    end })
  end
  local big = {}
  for i = 1, 500 do big["k" .. i] = { ["3"] = 1, ["1"] = 2, [2] = 3 } end  -- the key sort allocates
  T.with_eager_collector(function()
    arm()
    for _ = 1, 50 do
      local e = Encode(big)
      if stolen then
        T.eq(tostring(e), "null", "the released handle")
        T.eq(tostring(stolen), '{"mine":true}', "the read made meanwhile")
        return
      end
    end
  end)
  T.truthy(stolen, "a finalizer ran during a walk")
end))

T.case("assignment appends new members and replaces existing ones in place", function()
  local doc = Decode('{"x":0}')
  doc.a = 5
  T.eq(tostring(doc), '{"x":0,"a":5}')
  doc.a = 6
  doc.x = "first"
  T.eq(tostring(doc), '{"x":"first","a":6}')
  T.eq(#doc, 2.0)
  doc[1] = "one"
  T.eq(tostring(doc), '{"x":"first","a":6,"1":"one"}')
end)

T.case("assigned values convert as in Encode", function()
  local doc = Decode("{}")
  doc.i = 9007199254740993
  doc.f = 2.0
  doc.s = "a\0b"
  doc.t = false
  doc.nan = 0 / 0
  T.eq(tostring(doc), '{"i":9007199254740993,"f":2.0,"s":"a\\u0000b","t":false,"nan":null}')
  T.eq(doc.s, "a\0b")
  -- A name reaches the library zero-terminated: one with a zero byte is
  -- refused both ways rather than standing for the name before it.
  local named = Decode('{"k":1,"k\\u0000":2}')
  -- The zero byte first and last, in names up to 16 bytes (checked in a
  -- loop) and longer ones.
  for _, name in ipairs({ "k\0", "\0", "\0k", ("x"):rep(15) .. "\0", ("x"):rep(16) .. "\0", "\0" .. ("x"):rep(16),
                          ("x"):rep(40) .. "\0" }) do
    T.raises("a member name cannot hold a zero byte", function() named[name] = 3 end)
    T.raises("a member name cannot hold a zero byte", function() return named[name] end)
  end
  T.eq(named[("x"):rep(16)], nil)
  T.eq(tostring(named), '{"k":1,"k\\u0000":2}')
end)

T.case("a value without a JSON form leaves a member as it is, and a new name null", function()
  local values = {
    { print, "function" },
    { coroutine.create(function() end), "thread" },
    { toolstrip.AddButton(1), "light userdata" },
    { io.stdout, "foreign userdata" },
  }
  for _, v in ipairs(values) do
    local value, what = v[1], v[2]
    local doc = Decode('{"a":[1,{"b":2}],"s":"x","n":null}')
    doc.a, doc.s, doc.n, doc.new = value, value, value, value
    T.eq(tostring(doc), '{"a":[1,{"b":2}],"s":"x","n":null,"new":null}', what .. " in an object")
    local list = Decode("[1,[2]]")
    list[2], list[3] = value, value
    T.eq(tostring(list), "[1,[2],null]", what .. " in an array")
    local empty = Encode({})
    empty.name = value
    T.eq(tostring(empty), '{"name":null}', what .. " named in an empty array")
    -- Inside a table, as Encode converts it, the entry is an empty object.
    doc.t = { value, k = value }
    T.eq(tostring(doc.t), '{"1":{},"k":{}}', what .. " inside a table")
  end
end)

T.case("assigning nil keeps the member as null", function()
  local doc = Decode('{"a":1,"b":2}')
  doc.a = nil
  T.eq(tostring(doc), '{"a":null,"b":2}')
  T.eq(#doc, 2.0)
  T.eq(doc.a, nil)
  doc.a = 3
  T.eq(tostring(doc), '{"a":3,"b":2}')
  doc.c = nil
  T.eq(tostring(doc), '{"a":3,"b":2,"c":null}')
end)

T.case("a table replaces a container without merging", function()
  local doc = Decode('{"x":{"old":1,"keep":2},"y":[1,2,3],"z":0}')
  doc.x = { new = 2 }
  doc.y = { 9 }
  doc.z = { a = { 1 } }
  T.eq(tostring(doc), '{"x":{"new":2},"y":[9],"z":{"a":[1]}}')
  doc.x = {}
  T.eq(tostring(doc), '{"x":[],"y":[9],"z":{"a":[1]}}')
end)

T.case("arrays take element writes and appends", function()
  local a = Decode("[1]")
  a[2] = 2
  a[#a + 1] = 3
  a[1] = "x"
  a["2"] = true
  a[3.0] = { 4 }
  T.eq(tostring(a), '["x",true,[4]]')
  T.eq(#a, 3.0)
  local e = Decode("[]")
  e[1] = "first"
  T.eq(tostring(e), '["first"]')
end)

T.case("an empty array becomes an object for a named member", function()
  local e = Encode({})
  e.name = "x"
  T.eq(tostring(e), '{"name":"x"}')
  local d = Decode("[]")
  d[5] = 1
  T.eq(tostring(d), '{"5":1}')
end)

T.case("a named write into a non-empty array is rejected", function()
  local a = Decode("[1,2]")
  for _, k in ipairs({ "name", 4, 0, 1.5, "01" }) do
    T.raises("non-empty JSON array", function() a[k] = 1 end)
  end
  T.eq(tostring(a), "[1,2]")
  a[3] = 3
  T.eq(tostring(a), "[1,2,3]")
end)

T.case("writes into scalar documents are rejected", function()
  local cases = { { '"x"', "string" }, { "1", "number" }, { "true", "boolean" }, { "null", "null" } }
  for _, c in ipairs(cases) do
    local doc = Decode(c[1])
    T.raises("cannot set member 'a' of a JSON " .. c[2], function() doc.a = 1 end)
    T.eq(tostring(doc), c[1])
  end
end)

T.case("writes with keys that are neither strings nor numbers are rejected", function()
  local doc = Decode('{"a":1}')
  for _, k in ipairs({ true, {}, print }) do
    T.raises("invalid key type '" .. type(k) .. "'", function() doc[k] = 1 end)
  end
  T.eq(tostring(doc), '{"a":1}')
end)

T.case("a failed table conversion leaves the document as it was", function()
  local loop = {}
  loop.loop = loop
  local cases = {
    { { [true] = 1 }, "invalid key type 'boolean' in table" },
    { loop, "table contains itself" },
  }
  local doc = Decode('{"a":{"b":1}}')
  for _, c in ipairs(cases) do
    T.raises(c[2], function() doc.a = c[1] end)
    T.raises(c[2], function() doc.n = c[1] end)
    T.eq(tostring(doc), '{"a":{"b":1}}')
  end
  doc.a = { 1 }
  T.eq(tostring(doc), '{"a":[1]}')
end)

T.case("a JSON handle is assigned as a copy", function()
  local src = Decode('{"k":[1]}')
  local doc = Decode('{"a":1}')
  doc.a = src
  doc.b = src
  src.k = 0
  T.eq(tostring(doc), '{"a":{"k":[1]},"b":{"k":[1]}}')
  local cleared = Decode("[1]")
  getmetatable(cleared).__gc(cleared)
  doc.b = cleared
  T.eq(tostring(doc), '{"a":{"k":[1]},"b":null}')
end)

T.case("a document assigned into itself stores its earlier state", function()
  local doc = Decode('{"a":1}')
  doc.self = doc
  T.eq(tostring(doc), '{"a":1,"self":{"a":1}}')
  doc.a = doc
  T.eq(tostring(doc), '{"a":{"a":1,"self":{"a":1}},"self":{"a":1}}')
  local list = Decode("[1]")
  list[2] = { list, { list } }
  T.eq(tostring(list), "[1,[[1],[[1]]]]")
  list[1] = list
  T.eq(tostring(list), "[[1,[[1],[[1]]]],[[1],[[1]]]]")
end)

T.case("numbers that neither an int64 nor a double holds keep their text until written", function()
  -- Decoded and written back unchanged; a read is the nearest float (as
  -- Lua's own tonumber gives it), and a value read and stored is that float
  -- (null for an infinity).
  local texts = {
    "12345678901234567890", "-9223372036854775809", "18446744073709551616", "9007199254740993.0",
    "3.14159265358979323846264338327950288", "0.10000000000000001", "-65.613616999999977",
    "1e400", "-1E+400", "1e-400", "-1e-400", "4.9e-324", "1.7976931348623159e308",
  }
  for _, text in ipairs(texts) do
    local json = '{"v":' .. text .. ',"list":[' .. text .. ',{"w":' .. text .. '}]}'
    local doc, err = Decode(json)
    T.eq(err, nil, text)
    T.eq(tostring(doc), json, text)
    T.eq(tostring(Decode(text)), text, text .. " alone")
    local nearest = tonumber(text) * 1.0
    T.eq(doc.v, nearest, text .. " read")
    T.eq(1 / doc.v, 1 / nearest, text .. " read, its sign")
    T.eq(doc.list[2].w, nearest, text .. " read in a member document")
    T.eq(tostring(doc.list), "[" .. text .. ',{"w":' .. text .. "}]", text .. " in a member document")
    doc.copy = doc.list
    doc.v = doc.v
    T.eq(tostring(doc), '{"v":' .. tostring(Encode{ nearest }):sub(2, -2) .. ',"list":[' .. text .. ',{"w":' .. text
      .. '}],"copy":[' .. text .. ',{"w":' .. text .. "}]}", text .. " stored back")
  end
end)

T.case("container reads stay whole while finalizers copy, read and release their document", function()
  -- A read looks its member up before it makes the member's handle, whose
  -- allocation can run finalizers; these share the document's storage
  -- (Encode of the handle), read it (which may unshare it) and release the
  -- copy by hand, so the block the member was found in may be gone.
  local JSON = debug.getregistry().JSON
  local doc = treedoc.Decode('{"m":[1,2,3],"n":{"a":1},"pad":"' .. string.rep("x", 100) .. '"}')
  local fired = 0
  local live = true
  local function arm()
    setmetatable({}, { __gc = function()
      if not live then return end
      fired = fired + 1
      local copy = treedoc.Encode({ doc, doc })
      local _ = doc.n
      local _ = doc.pad
      JSON.__gc(copy)
      arm()
    end })
  end
  T.with_eager_collector(function()
    arm()
    for i = 1, T.scaled(5000) do
      local v = doc.m
      T.eq(tostring(v), "[1,2,3]", "read " .. i)
      local _ = { i, i, i }
    end
  end)
  live = false
  T.truthy(fired > 0 or T.checked_lua, "finalizers ran during the reads")
end)

T.finish()
