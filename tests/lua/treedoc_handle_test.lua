-- treedoc: the module table, the "JSON" metatable, Decode, tostring, #, and
-- the handle's lifecycle (argument errors: treedoc_arguments_test).
local T = require "testlib"
local treedoc = require "treedoc"

local sorted_keys = T.sorted_keys

local JSON_KEYS = "__gc,__index,__len,__name,__newindex,__tostring"

T.case("module table holds exactly Decode and Encode", function()
  T.eq(sorted_keys(treedoc), "Decode,Encode")
  T.eq(type(treedoc.Decode), "function")
  T.eq(type(treedoc.Encode), "function")
end)

T.case("metatable JSON holds the five metamethods and its name only", function()
  local mt = debug.getregistry().JSON
  T.eq(sorted_keys(mt), JSON_KEYS)
  T.eq(mt.__name, "JSON")
  T.eq(getmetatable(treedoc.Decode("{}")), mt)
  T.eq(getmetatable(treedoc.Encode({})), mt)
end)

T.case("loading the module again reuses the metatable", function()
  local old = treedoc.Decode("[1]")
  local mt = debug.getregistry().JSON
  package.loaded.treedoc = nil
  local again = require "treedoc"
  T.truthy(again ~= treedoc, "a new module table")
  T.eq(sorted_keys(again), "Decode,Encode")
  T.eq(debug.getregistry().JSON, mt)
  T.eq(sorted_keys(mt), JSON_KEYS)
  T.eq(tostring(old), "[1]")
  T.eq(tostring(again.Decode("[2]")), "[2]")
  -- Handles made before and after live on when the first module table is gone.
  local first = treedoc.Encode{ "kept" }
  treedoc = nil
  collectgarbage()
  collectgarbage()
  T.eq(tostring(old) .. tostring(first), '[1]["kept"]')
  treedoc = again
end)

T.case("the opener called by hand, with no arguments or with require's two, gives a working module", function()
  -- With none, the opener's stack starts empty (the checked interpreter of
  -- run.sh checked asserts on any pop below it).
  local open = assert(package.loadlib(package.searchpath("treedoc", package.cpath), "luaopen_treedoc"))
  for _, args in ipairs({ {}, { "treedoc", "path" } }) do
    local results = table.pack(open(table.unpack(args)))
    T.eq(results.n, 1, #args .. " arguments: results")
    T.eq(sorted_keys(results[1]), "Decode,Encode")
    T.eq(tostring(results[1].Decode("[1]")), "[1]")
  end
end)

T.case("handles go on working when a script changes the registry's JSON entry", function()
  -- A handle is told by the metatable the module keeps for itself, not by
  -- the name a script can reach.
  local registry = debug.getregistry()
  local doc = treedoc.Decode('{"a":[1,2]}')
  local mt = registry.JSON
  registry.JSON = {}
  local ok, err = pcall(function()
    doc.b = true
    return tostring(doc) .. " " .. #doc .. " " .. tostring(doc.a)
  end)
  registry.JSON = mt
  T.eq(err, '{"a":[1,2],"b":true} 2.0 [1,2]', tostring(ok))
end)

T.case("tostring and # tell a handle by its record, the registry's entries and the user value aside",
function()
  -- With the handle's user value replaced and every registry entry that
  -- holds its metatable too, the metamethods still know the handle (its
  -- keeper is still the registry's).
  local registry = debug.getregistry()
  local mt = registry.JSON
  local doc = treedoc.Decode("[1,2]")
  local other = treedoc.Decode('{"o":[3]}')
  debug.setuservalue(doc, {})
  local keys = {}
  for k, v in pairs(registry) do
    if rawequal(v, mt) then keys[#keys + 1] = k end
  end
  for _, k in ipairs(keys) do registry[k] = {} end
  local ok, text, length = pcall(function() return tostring(doc), #doc end)
  for _, k in ipairs(keys) do registry[k] = mt end
  T.truthy(ok, tostring(text))
  T.eq(text, "[1,2]")
  T.eq(length, 2.0)
  -- Called by hand with another handle after it, the first is the one meant.
  T.eq(mt.__tostring(doc, other), "[1,2]")
  T.eq(mt.__len(doc, other), 2.0)
  T.eq(mt.__len(other, doc), 1.0)
end)

T.case("a handle whose user value a script replaced works while the registry holds its keeper",
T.leak_checked(function()
  for _, v in ipairs({ { "nil", nil }, { "a table", {} }, { "a file", io.stdout },
                       { "a handle", treedoc.Decode("[]") } }) do
    local doc = treedoc.Decode('{"n":1,"a":[1,2]}')
    local value = treedoc.Decode('{"v":true}')
    debug.setuservalue(doc, v[2])
    debug.setuservalue(value, v[2])
    doc.s = "x"
    doc.d = value
    local member = doc.a
    member[3] = 3
    -- Encode finds it in an array and as an object's member.
    T.eq(table.concat({ doc.n, doc.s, tostring(member), #doc, tostring(treedoc.Encode({ doc.d, { k = doc } })) }, " "),
         '1.0 x [1,2,3] 4.0 [{"v":true},{"k":{"n":1,"a":[1,2],"s":"x","d":{"v":true}}}]', v[1])
    getmetatable(doc).__gc(doc)
    T.eq(tostring(doc), "null", v[1] .. ": released by hand")
  end
end))

T.case("a handle whose metatable a script took away is still a handle", function()
  -- Told by its user value: stored by Encode and by assignment as its document.
  local mt = debug.getregistry().JSON
  local doc = treedoc.Decode('{"a":[1]}')
  debug.setmetatable(doc, nil)
  local target = treedoc.Decode("{}")
  local ok, encoded = pcall(treedoc.Encode, { doc })
  local assigned = pcall(function() target.d = doc end)
  debug.setmetatable(doc, mt)  -- for its finalizer
  T.truthy(ok, tostring(encoded))
  T.eq(tostring(encoded), '[{"a":[1]}]')
  T.truthy(assigned)
  T.eq(tostring(target), '{"d":{"a":[1]}}')
end)

T.case("Decode then tostring gives the compact text", function()
  local cases = {
    { "{}", "{}" },
    { "[]", "[]" },
    { "[1,2,3]", "[1,2,3]" },
    { ' { "a" : 1 , "b" : [ true , null ] } ', '{"a":1,"b":[true,null]}' },
    { '{"a":1,"a":2}', '{"a":1,"a":2}' },
    { '"x"', '"x"' },
    { "12", "12" },
    { "1.5", "1.5" },
    { "1.0", "1.0" },
    { "1E2", "100.0" },
    { "true", "true" },
    { "null", "null" },
    { "9007199254740993", "9007199254740993" },
    { "-9223372036854775808", "-9223372036854775808" },
    { '"\\/"', '"/"' },
    { '"a\\u0000b"', '"a\\u0000b"' },
    { '"\\u00e9"', '"\xC3\xA9"' },
    { '"\\ud83d\\ude00"', '"\xF0\x9F\x98\x80"' },
    { '"\xC3\xA9"', '"\xC3\xA9"' },
    { '"q\\"\\\\\\n\\t"', '"q\\"\\\\\\n\\t"' },
    { '[[[{"x":[]}]]]', '[[[{"x":[]}]]]' },
  }
  for _, c in ipairs(cases) do
    local doc, err = treedoc.Decode(c[1])
    T.eq(err, nil, "error for " .. c[1])
    T.eq(tostring(doc), c[2], "text of " .. c[1])
  end
end)

T.case("valid text gives the handle alone", function()
  T.eq(select("#", treedoc.Decode("[1]")), 1)
  T.eq(type(treedoc.Decode("[1]")), "userdata")
end)

T.case("Decode takes a number in its string form", function()
  T.eq(tostring(treedoc.Decode(12)), "12")
  T.eq(tostring(treedoc.Decode(2.5)), "2.5")
  -- Also where the stack slot past the argument still holds a string (a
  -- register of the call just returned from).
  local function strings() local a, b, c = "[1]", "[2]", "[3]" return a, b, c end
  strings()
  local doc = treedoc.Decode(7)
  T.eq(tostring(doc), "7")
end)

T.case("Decode text ends at its first zero byte", function()
  local doc, err = treedoc.Decode("[1]\0garbage")
  T.eq(err, nil)
  T.eq(tostring(doc), "[1]")
  local _, err2 = treedoc.Decode("[1\0]")
  T.truthy(err2, "truncated text is rejected")
end)

T.case("text that is not JSON gives a null handle and a message with the offset", function()
  local cases = { "", "[1,", "[1,]", '{"a"}', "tru", "[1] x", "01", "{'a':1}", "nul" }
  for _, text in ipairs(cases) do
    local doc, err = treedoc.Decode(text)
    T.eq(getmetatable(doc), debug.getregistry().JSON, "handle for " .. text)
    T.eq(type(err), "string", "message for " .. text)
    T.truthy(err:match("^invalid JSON at byte %d+: %S"), "message form: " .. err)
    T.eq(tostring(doc), "null")
    T.eq(#doc, 0.0)
    T.eq(doc.x, nil)
    T.raises("cannot set member 'x' of a JSON null", function() doc.x = 1 end)
  end
  local _, err = treedoc.Decode("[1,]")
  T.truthy(err:find("at byte 3:", 1, true), "offset of the bad byte: " .. err)
  local _, err2 = treedoc.Decode("[1] x")
  T.truthy(err2:find("at byte 4:", 1, true), "offset of trailing text: " .. err2)
end)

T.case("the reason and offset of each way a text stops being JSON", function()
  local cases = {
    { '"abc\\', 5, "unexpected end of text in a string" },  -- a trailing backslash
    { '"\\', 2, "unexpected end of text in a string" },
    { '"\\u00', 5, "unexpected end of text in a string" },
    { '"abc', 4, "unexpected end of text in a string" },
    { '"\\x"', 1, "invalid escape in a string" },
    { '"a\1"', 2, "control character in a string" },
    -- The characters on each side of the hex digits' ranges.
    { '"\\u00/0"', 1, "invalid \\u escape" }, { '"\\u00:0"', 1, "invalid \\u escape" },
    { '"\\u00`0"', 1, "invalid \\u escape" }, { '"\\u00g0"', 1, "invalid \\u escape" },
    { '"\\u00@0"', 1, "invalid \\u escape" }, { '"\\u00G0"', 1, "invalid \\u escape" },
    { "1.", 2, "invalid number" }, { "1e+", 3, "invalid number" }, { "-", 1, "invalid number" },
    { "[1 2]", 3, "expected ',' or ']' in an array" }, { '{"a" 1}', 5, "expected ':' after a member name" },
    { "\t\r\n\f", 3, "expected a value" }, { "fals", 0, "invalid literal" },
    -- A null that is the whole value, then more: not JSON all the same.
    { "null x", 5, "unexpected text after the value" }, { "null]", 4, "unexpected text after the value" },
    -- The last digits of each range are digits: the reason is further on.
    { '["\\u00fF\\u00aA\\u09AF",]', 22, "expected a value" },
  }
  for _, c in ipairs(cases) do
    local doc, err = treedoc.Decode(c[1])
    T.eq(tostring(doc), "null")
    T.eq(err, "invalid JSON at byte " .. c[2] .. ": " .. c[3], c[1])
  end
end)

T.case("nesting beyond 1000 levels is rejected, 1000 are read", function()
  local ok = treedoc.Decode(string.rep("[", 1000) .. string.rep("]", 1000))
  T.eq(#ok, 1.0)
  local deep, err = treedoc.Decode(string.rep("[", 1001) .. string.rep("]", 1001))
  T.eq(type(err), "string")
  T.eq(tostring(deep), "null")
end)

T.case("# is the child count as a float", function()
  local cases = { { "{}", 0.0 }, { "[]", 0.0 }, { "[1,2,3]", 3.0 }, { '{"a":1,"b":{"c":2}}', 2.0 },
                  { '"abc"', 0.0 }, { "7", 0.0 }, { "null", 0.0 } }
  for _, c in ipairs(cases) do T.eq(#treedoc.Decode(c[1]), c[2], "# of " .. c[1]) end
end)

T.case("__gc called by hand clears the handle, and collection is still safe", T.leak_checked(function()
  local doc = treedoc.Decode('{"a":[1,2]}')
  local gc = getmetatable(doc).__gc
  gc(doc)
  gc(doc)
  T.eq(tostring(doc), "null")
  T.eq(#doc, 0.0)
  T.eq(doc.a, nil)
  T.eq(doc[1], nil)
  T.raises("cannot set member 'a' of a JSON null", function() doc.a = 1 end)
  T.eq(tostring(treedoc.Encode({ doc })), "[null]")
  T.eq(tostring(treedoc.Encode({ k = doc })), '{"k":null}')
  local holder = treedoc.Decode("{}")
  holder.x = doc
  T.eq(tostring(holder), '{"x":null}')
end))

-- Every handle's user value is the state's keeper of nodes, which the debug
-- library hands to any script. Its finalizer called by hand must not empty
-- every live document of the state, nor leave Decode and Encode refusing as
-- if the state were closing.
-- The collector stopped, or another finalizer running, leaves the call
-- looking like the collector's own by that alone.
T.case("the keeper's finalizer called by hand leaves documents and the module working", T.leak_checked(function()
  local calls = {
    { "directly", function(gc, keeper) return select("#", gc(keeper)) end },
    { "with the collector stopped", function(gc, keeper)
      collectgarbage("stop")
      local n = select("#", gc(keeper))
      collectgarbage("restart")
      return n
    end },
    { "through pcall from another object's finalizer", function(gc, keeper)
      local n
      setmetatable({}, { __gc = function() n = select("#", select(2, pcall(gc, keeper))) end })
      collectgarbage()
      return n
    end },
  }
  for _, c in ipairs(calls) do
    local doc = treedoc.Decode('{"a":[1,2]}')
    local member = doc.a
    local keeper = debug.getuservalue(doc)
    local mt = getmetatable(keeper)
    T.eq(mt.__name, "treedoc.keeper")
    T.eq(c[2](mt.__gc, keeper), 0, "values of the keeper's finalizer, " .. c[1])
    T.eq(tostring(doc), '{"a":[1,2]}', c[1])
    T.eq(tostring(doc.a), "[1,2]", c[1])
    T.eq(tostring(member), "[1,2]", c[1])
    local ok, made = pcall(treedoc.Decode, "[3]")
    T.truthy(ok, "Decode after the keeper's finalizer, " .. c[1] .. ": " .. tostring(made))
    T.eq(tostring(made), "[3]")
    T.eq(tostring(treedoc.Encode({ 4 })), "[4]")
  end
end))

-- The keeper is told by its record too: what a script puts in the
-- registry in its place, or gives its finalizer, is no keeper, whatever its
-- length; a keeper made after one was taken out gets the named metatable.
T.case("a keeper is told by its record, in the registry and by its finalizer", T.leak_checked(function()
  local registry = debug.getregistry()
  local old = debug.getuservalue(treedoc.Decode("[]"))
  local key
  for k, v in pairs(registry) do
    if v == old then key = k end
  end
  local gc = getmetatable(old).__gc
  for length = 0, 128 do
    local list = {}
    for i = 1, length do list[i] = i end
    for _, value in ipairs({ string.rep("x", length), list }) do
      T.raises("bad argument #1 to '?' (treedoc.keeper expected)", gc, value)
      registry[key] = value
      T.eq(tostring(treedoc.Decode("[1]")), "[1]", type(value) .. " of length " .. length .. " in the registry")
      T.eq(getmetatable(registry[key]), registry["treedoc.keeper"], "a new keeper's metatable")
    end
  end
  T.raises("treedoc.keeper expected", gc, treedoc.Decode("[]"))
  registry[key] = old
end))

-- The registry holds the keeper for the module's calls, and every handle
-- holds its own: one a script took out of the registry lives on for the
-- documents it keeps, and the next call makes a new one.
T.case("a keeper taken out of the registry keeps its documents, and a new one is made", T.leak_checked(function()
  local doc = treedoc.Decode('{"a":[1,2],"s":"x"}')
  local old = debug.getuservalue(doc)
  local registry = debug.getregistry()
  local key
  for k, v in pairs(registry) do
    if v == old then key = k end
  end
  T.truthy(key ~= nil, "the keeper is in the registry")
  registry[key] = nil
  collectgarbage()
  collectgarbage()
  T.eq(tostring(doc), '{"a":[1,2],"s":"x"}')
  T.eq(tostring(doc.a), "[1,2]")
  T.eq(debug.getuservalue(doc.a), old, "a member read is held by its document's keeper")
  -- Encode first: it looks the keeper up at a fixed stack slot.
  for _, make in ipairs({ function() return treedoc.Encode({ 1 }) end, function() return treedoc.Decode("[1]") end }) do
    registry[key] = nil
    local new = make()
    T.eq(tostring(new), "[1]")
    T.truthy(debug.getuservalue(new) ~= old, "a new keeper")
    T.eq(registry[key], debug.getuservalue(new), "the new keeper is registered")
    T.eq(debug.getuservalue(treedoc.Encode({ new })), registry[key], "later calls take it")
  end
end))

-- Every light userdata shares one metatable, which a script can set to the
-- "JSON" one: none of them is a handle, whatever its address.
T.case("a light userdata given the JSON metatable is no handle", function()
  local mt = debug.getregistry().JSON
  local ok, he = pcall(require, "hostemu")
  local lights = { ok and he.icon("icon") or nil, require("toolstrip").AddButton(1) }
  for _, light in ipairs(lights) do
    local was = debug.getmetatable(light)
    debug.setmetatable(light, mt)
    for name, call in pairs({ __index = function() return light.a end, __newindex = function() light.a = 1 end,
                              __len = function() return #light end, __tostring = function() return tostring(light) end,
                              __gc = function() mt.__gc(light) end }) do
      local raised, err = pcall(call)
      T.truthy(not raised and tostring(err):find("JSON expected", 1, true), name .. ": " .. tostring(err))
    end
    debug.setmetatable(light, was)
  end
end)

-- A handle is told by its record alone: one whose metatable or user value a
-- script replaced is still a handle. Its keeper is used only when the call
-- holds it, as the handle's user value or the registry's keeper; else the
-- handle reads as a cleared one, and calling its "__gc" does nothing.
T.case("a handle is told by its record, and reads through a keeper it can reach", T.leak_checked(function()
  local mt = debug.getregistry().JSON
  local doc = treedoc.Decode('{"a":[1,2]}')
  local old = debug.getuservalue(doc)
  debug.setmetatable(doc, {})
  local ok, text = pcall(function()
    return mt.__tostring(doc) .. " " .. mt.__len(doc) .. " " .. mt.__tostring(mt.__index(doc, "a"))
  end)
  T.eq(text, '{"a":[1,2]} 1.0 [1,2]', "a handle with another metatable: " .. tostring(ok))
  -- Its container members are handles of the "JSON" metatable, with their
  -- finalizer, whatever metatable it has.
  local member = mt.__index(doc, "a")
  T.eq(getmetatable(member), mt, "a member read from it")
  T.eq(tostring(member), "[1,2]")
  T.eq(#treedoc.Encode({ doc, doc }), 2.0, "Encode takes it as a document")
  -- Another keeper: the one the registry holds after a script took the
  -- first one out. Without its own keeper as its user value the handle
  -- reaches none, and reads as cleared; its "__gc" leaves the node alone.
  local registry = debug.getregistry()
  for k, v in pairs(registry) do
    if v == old then registry[k] = nil end
  end
  local other = debug.getuservalue(treedoc.Decode("[]"))
  T.truthy(other ~= old, "a new keeper")
  for _, c in ipairs({ { "no user value", nil }, { "another keeper", other }, { "a file", io.stdout } }) do
    debug.setuservalue(doc, c[2])
    local seen = { mt.__tostring(doc), tostring(mt.__index(doc, "a")), mt.__len(doc),
                   select(2, pcall(mt.__newindex, doc, "b", 1)), tostring(treedoc.Encode({ doc })) }
    mt.__gc(doc)
    T.eq(table.concat(seen, " "), "null nil 0.0 cannot set member 'b' of a JSON null [null]", c[1])
  end
  -- Userdata of other sizes with the keeper as user value: a file, and
  -- (when the host stand-in is loaded) its one-byte sentinel, whose bytes
  -- end before a handle's record would.
  local small = pcall(require, "hostemu") and registry["hostemu.sentinel"]
  for _, u in ipairs({ io.stdout, small or nil }) do
    local was = debug.getuservalue(u)
    debug.setuservalue(u, old)
    T.raises("JSON expected", mt.__tostring, u)
    debug.setuservalue(u, was)
  end
  -- Its keeper back, the handle reads its document again: the calls of
  -- "__gc" above released nothing.
  debug.setuservalue(doc, old)
  debug.setmetatable(doc, mt)
  T.eq(tostring(doc), '{"a":[1,2]}')
  T.eq(tostring(doc.a), "[1,2]")
end))

T.finish()
