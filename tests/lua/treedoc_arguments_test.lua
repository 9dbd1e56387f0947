-- treedoc: every function and metamethod with every kind of bad first
-- argument gives the interpreter's standard argument error, word for word,
-- holds no host memory afterwards, and leaves the state as usable as before.
local T = require "testlib"
local treedoc = require "treedoc"
local he = require "hostemu"

local mt = debug.getregistry().JSON

-- Calls are written out so that the interpreter names the function as a
-- script's call does (a tail call or pcall would name it otherwise).
local calls = {
  Decode = function(...) treedoc.Decode(...) end,
  Encode = function(...) treedoc.Encode(...) end,
  __index = function(...) mt.__index(...) end,
  __newindex = function(...) mt.__newindex(...) end,
  __len = function(...) mt.__len(...) end,
  __tostring = function(...) mt.__tostring(...) end,
  __gc = function(...) mt.__gc(...) end,
}

-- Which first arguments each function takes, and the type it asks for.
local takes = {
  Decode = { expected = "string", ok = { number = true, string = true } },
  Encode = { expected = "table", ok = { table = true, Thing = true } },
}
for _, name in ipairs({ "__index", "__newindex", "__len", "__tostring", "__gc" }) do
  takes[name] = { expected = "JSON", ok = { JSON = true } }
end

-- The state works as before: documents decode, encode, read, write, print.
local function usable()
  local doc = treedoc.Encode({ a = { 1, 2 } })
  doc.b = "x"
  T.eq(tostring(doc), '{"a":[1,2],"b":"x"}')
  T.eq(doc.a[2], 2.0)
  T.eq(#treedoc.Decode("[1,2,3]"), 3.0)
end

T.case("a bad first argument raises the standard error, word for word", function()
  T.settle()
  local blocks = he.live_blocks()
  for name, call in pairs(calls) do
    local expected = string.format("bad argument #1 to '%s' (%s expected, got ", name, takes[name].expected)
    for _, s in ipairs(T.samples()) do
      local value, type_name = s[1], s[2]
      if not takes[name].ok[type_name] then T.fails_with(expected .. type_name .. ")", call, value, "k", 1) end
    end
    -- And with no argument at all.
    T.fails_with(expected .. "no value)", call)
    usable()
  end
  T.settle()
  T.eq(he.live_blocks(), blocks, "host blocks after the errors")
end)

T.case("a string or table of any length is no handle, whatever the size of a handle's record", function()
  -- A handle is told by its record's size and mark: values whose length is
  -- that size are refused before any byte of theirs is read.
  for length = 0, 96 do
    local list = {}
    for i = 1, length do list[i] = i end
    for _, value in ipairs({ string.rep("x", length), list }) do
      local type_name = type(value)
      for _, name in ipairs({ "__index", "__newindex", "__len", "__tostring", "__gc" }) do
        T.fails_with(string.format("bad argument #1 to '%s' (JSON expected, got %s)", name, type_name),
                     calls[name], value, "k", 1)
      end
    end
  end
  usable()
end)

T.case("the metamethods name themselves when the interpreter calls them", function()
  -- Through the operators, the interpreter checks nothing itself: a handle
  -- metamethod set on another value meets a value that is no handle.
  local impostor = setmetatable({}, { __len = mt.__len, __tostring = mt.__tostring, __index = mt.__index,
                                      __newindex = mt.__newindex })
  T.raises("bad argument #1 to '__len' (JSON expected, got table)", function() return #impostor end)
  T.raises("bad argument #1 to '__index' (JSON expected, got table)", function() return impostor.x end)
  T.raises("bad argument #1 to '__newindex' (JSON expected, got table)", function() impostor.x = 1 end)
  T.raises("(JSON expected, got table)", tostring, impostor)
  -- A table with the "JSON" metatable itself is no handle either, though the
  -- message names it by the metatable's name (which is taken away before a
  -- collection could call __gc on the table).
  local table_with_json = setmetatable({}, mt)
  local ok_len, err_len = pcall(function() return #table_with_json end)
  local ok_text, err_text = pcall(tostring, table_with_json)
  setmetatable(table_with_json, nil)
  T.truthy(not ok_len and err_len:find("bad argument #1 to '__len' (JSON expected, got JSON)", 1, true), err_len)
  T.truthy(not ok_text and err_text:find("(JSON expected, got JSON)", 1, true), err_text)
  usable()
end)

T.case("arguments after the first are never argument errors", function()
  local doc = treedoc.Decode('{"a":1}', "ignored", {})
  T.eq(tostring(doc), '{"a":1}')
  T.eq(tostring(treedoc.Encode({ 1 }, "ignored")), "[1]")
  -- A missing key reads nil and cannot be written; a missing value is nil.
  T.eq(mt.__index(doc), nil)
  T.raises("invalid key type 'nil'", mt.__newindex, doc)
  mt.__newindex(doc, "b")
  T.eq(tostring(doc), '{"a":1,"b":null}')
  T.eq(mt.__len(doc, "extra"), 2.0)
  T.eq(mt.__tostring(doc, "extra"), '{"a":1,"b":null}')
  usable()
end)

T.case("an argument error inside a coroutine leaves the coroutine dead and the state usable", function()
  local co = coroutine.create(function(x)
    coroutine.yield(tostring(treedoc.Decode("[1]")))
    treedoc.Encode(x)
  end)
  local ok, text = coroutine.resume(co, "not a table")
  T.eq(ok, true)
  T.eq(text, "[1]")
  local ok2, err = coroutine.resume(co)
  T.eq(ok2, false)
  T.truthy(tostring(err):find("bad argument #1 to 'Encode' (table expected, got string)", 1, true), err)
  T.eq(coroutine.status(co), "dead")
  usable()
end)

T.finish()
