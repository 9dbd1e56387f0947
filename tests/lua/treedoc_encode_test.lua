-- treedoc: Encode -- Lua tables to documents, numbers, names, handle values,
-- and the errors for keys, cycles and depth.
local T = require "testlib"
local treedoc = require "treedoc"

local function text(t) return tostring(treedoc.Encode(t)) end

local nest = T.nest

T.case("Encode gives a handle whose text follows the table", function()
  local co = coroutine.create(function() end)
  local cases = {
    { {}, "[]" },
    { { 1, 2, 3 }, "[1,2,3]" },
    { { 1.0, 2.0, 3.0 }, "[1.0,2.0,3.0]" },
    { { true, false }, "[true,false]" },
    { { a = true }, '{"a":true}' },
    { { [""] = true }, '{"":true}' },
    { { [" \t"] = true }, '{" \\t":true}' },
    { { ["10"] = true }, "[true]" },
    { { [5] = "x" }, '["x"]' },
    { { [2.5] = "x" }, '["x"]' },
    { { 1, 2, a = 3 }, '{"1":1,"2":2,"a":3}' },
    -- A later member's name with an escape: the comma, the name, the colon.
    { { 1, ['q"'] = 2 }, '{"1":1,"q\\"":2}' },
    { { 1, ["\n"] = { 2, ["\\"] = 3 } }, '{"1":1,"\\n":{"1":2,"\\\\":3}}' },
    { { f = print }, '{"f":{}}' },
    { { co, io.stdout }, "[{},{}]" },
    { { 2147483647, -2147483648, -2147483649, 2147483648 }, "[2147483647,-2147483648,-2147483649,2147483648]" },
    { { 2147483648.0, -2147483649.0 }, "[2147483648.0,-2147483649.0]" },
    { { 9007199254740993, math.maxinteger, math.mininteger },
      "[9007199254740993,9223372036854775807,-9223372036854775808]" },
    { { 0.1 + 0.2, 1e300, -0.5 }, "[0.30000000000000004,1e+300,-0.5]" },
    -- Integral doubles: from their digits below 1e14, in the shortest form from it on.
    { { 99999999999999.0, -99999999999999.0, 1e14, -1e14 }, "[99999999999999.0,-99999999999999.0,1e+14,-1e+14]" },
    { { 1 / 0, -1 / 0, 0 / 0 }, "[null,null,null]" },
    { { a = { b = { c = 1 } } }, '{"a":{"b":{"c":1}}}' },
    -- An object's first member, a container, whose own first key is a name.
    { { x = { { y = "z" }, { 2, w = {} } } }, '{"x":[{"y":"z"},{"1":2,"w":[]}]}' },
    { { { 1 }, { x = {} } }, '[[1],{"x":[]}]' },
    { { "a\0b" }, '["a\\u0000b"]' },
    { { ["k\0ey"] = "v\0" }, '{"k\\u0000ey":"v\\u0000"}' },
    { { s = 'q"\\\n\1/' }, '{"s":"q\\"\\\\\\n\\u0001/"}' },
    { { "\xC3\xA9\xFF" }, '["\xC3\xA9\xFF"]' },
  }
  for i, c in ipairs(cases) do
    local doc = treedoc.Encode(c[1])
    T.eq(getmetatable(doc), debug.getregistry().JSON, "handle " .. i)
    T.eq(tostring(doc), c[2], "case " .. i)
  end
end)

T.case("number keys name members by their text once the table is an object", function()
  local doc = treedoc.Encode({ [2.5] = "half", [7] = "seven", key = "k", [-1] = "minus", ['e"'] = "quote",
                               ["\t"] = "tab" })
  T.eq(#doc, 6.0)
  T.eq(doc["2.5"], "half")
  T.eq(doc["7"], "seven")
  T.eq(doc["-1"], "minus")
  T.eq(doc.key, "k")
  T.eq(doc['e"'], "quote")
  T.eq(doc["\t"], "tab")
  -- Enough of both kinds that the writer grows while it writes their names.
  local many = { key = "k" }
  for i = 1, 3000 do
    many[i] = true
    many[i + 0.5] = false
  end
  doc = treedoc.Encode(many)
  T.eq(#doc, 6001.0)
  T.eq(doc["3000"], true)
  T.eq(doc["2999.5"], false)
  T.eq(doc.key, "k")
end)

T.case("an array lists its values in ascending order of their keys", function()
  -- Built in orders that leave keys outside the array part, where the
  -- traversal order is not the numeric one.
  local function from(pairs_list)
    local t = {}
    for _, kv in ipairs(pairs_list) do t[kv[1]] = kv[2] end
    return t
  end
  local reversed, strings, wide = {}, {}, {}
  for i = 200, 1, -1 do reversed[i] = i end
  for i = 1, 200 do strings[tostring(i * 7 % 201)] = i * 7 % 201 end
  for i = 1, 200 do wide[i * 1000] = i end
  local function listing(first, last, step)
    local out = {}
    for i = first, last, step or 1 do out[#out + 1] = i end
    return "[" .. table.concat(out, ",") .. "]"
  end
  -- Each value in several forms, set here in the order they must come out:
  -- so many ties of value that no traversal order puts them right by chance.
  local forms, placed = {}, 0
  for i = 1, 40 do
    for _, k in ipairs({ i, "0" .. i, tostring(i), i + 0.5, tostring(i + 0.5), tostring(i + 0.5) .. "0" }) do
      placed = placed + 1
      forms[k] = placed
    end
  end
  local cases = {
    { "sparse integer keys", { [10] = "a", [20] = "b", [30] = "c" }, '["a","b","c"]' },
    { "numeric strings by value", from{ { "10", "ten" }, { "9", "nine" }, { "100", "hundred" }, { "-1", "minus" } },
      '["minus","nine","ten","hundred"]' },
    { "numeric strings in other notations",
      from{ { "0x10", 16 }, { " 3 ", 3 }, { "1e1", 10 }, { "2.5", 2.5 }, { "\t4", 4 }, { "\r6\n", 6 }, { "+7", 7 },
            { ".5", 0.5 } },
      "[0.5,2.5,3,4,6,7,10,16]" },
    { "integer, float and string keys mixed",
      from{ { 3, "i3" }, { 2.5, "f2.5" }, { "2.75", "s2.75" }, { -1, "i-1" }, { 0.5, "f0.5" }, { "1", "s1" },
            { math.mininteger, "min" }, { math.maxinteger, "max" }, { 2^63, "f2^63" }, { -2^63 - 2^11, "below" } },
      '["below","min","i-1","f0.5","s1","f2.5","s2.75","i3","max","f2^63"]' },
    { "a number key and a string of the same value", from{ { "1", "string" }, { 1, "number" }, { "1.0", "other" } },
      '["number","string","other"]' },
    { "a value in six forms, forty values", forms, listing(1, 240) },
    { "strings whose value is an integer only as text, at the edges of exactness",
      from{ { "9007199254740995", "2^53+3" }, { 9007199254740996, "2^53+4" }, { math.mininteger, "min" },
            { "-9223372036854775808.0", "-2^63" }, { "1", "1" }, { " 1.0", " 1.0" } },
      '["min","-2^63"," 1.0","1","2^53+3","2^53+4"]' },
    { "a sequence built backwards", reversed, listing(1, 200) },
    { "200 numeric strings", strings, listing(1, 200) },
    { "wide integer keys", wide, listing(1, 200) },
    { "a sequence with a hole", from{ { 1, "a" }, { 2, "b" }, { 4, "d" } }, '["a","b","d"]' },
    { "a constructor with holes", { "a", nil, "c", nil, nil, "f" }, '["a","c","f"]' },
    { "a sequence and a key past its end", from{ { 1, "a" }, { 2, "b" }, { 3, "c" }, { 5.5, "x" } },
      '["a","b","c","x"]' },
    { "zero and negative keys", from{ { 0, "z" }, { -5, "m" }, { 1, "o" } }, '["m","z","o"]' },
    -- As many keys as the largest, yet no sequence.
    { "keys 0 and 2", from{ { 0, "z" }, { 2, "two" } }, '["z","two"]' },
    { "a string key and 2", from{ { "1", "one" }, { 2, "two" } }, '["one","two"]' },
    { "a float key and 2", from{ { 0.5, "half" }, { 2, "two" } }, '["half","two"]' },
  }
  -- Sorted arrays in a sorted array: each walk allocates while the outer
  -- order is still read.
  local nested, nested_parts = {}, {}
  for i = 1, 60 do
    nested[i * 10] = { [3] = i, [5] = -i }
    nested_parts[i] = "[" .. i .. "," .. -i .. "]"
  end
  cases[#cases + 1] = { "sorted arrays in a sorted array", nested, "[" .. table.concat(nested_parts, ",") .. "]" }
  for _, c in ipairs(cases) do T.eq(text(c[2]), c[3], c[1]) end
  -- And with the collector stepping at nearly every allocation.
  T.with_eager_collector(function()
    for _, c in ipairs(cases) do T.eq(text(c[2]), c[3], c[1] .. ", eager collector") end
  end)
end)

T.case("keys 1..n kept in the hash part with a name or a bad key among them", function()
  -- A constructor with bracketed keys puts 1 and 2 in the hash part, where
  -- the name may come before them or after, by its hash: either way the
  -- table is an object with all three members, and a key of no JSON form is
  -- refused wherever it lies.
  for i = 1, 200 do
    local name = "k" .. i
    local written = tostring(treedoc.Encode({ [name] = true, [1] = 1, [2] = 2 }))
    T.truthy(written:find('"' .. name .. '":true', 1, true) and written:find('"1":1', 1, true)
      and written:find('"2":2', 1, true), name .. ": " .. written)
  end
  for _, t in ipairs({ { [true] = "x", [1] = 1, [2] = 2 }, { [1] = 1, [2] = 2, [true] = "x" },
                       { [1] = 1, [{}] = 0, [2] = 2 } }) do
    T.raises("invalid key type", treedoc.Encode, t)
  end
end)

T.case("tables of integer keys in any layout list their values in ascending key order", function()
  -- Keys from 0 to 6, some missing, set through a constructor (the hash
  -- part) or one by one (the array part, as the table grows), in every
  -- order a seeded shuffle gives: the array lists every value by ascending
  -- key, none dropped.
  local rng = 12345
  local function random(n)
    rng = (rng * 1103515245 + 12345) % 2147483648
    return rng % n
  end
  for _ = 1, 400 do
    local keys = {}
    for k = 0, 6 do
      if random(3) > 0 then keys[#keys + 1] = k end
    end
    for i = #keys, 2, -1 do
      local j = random(i) + 1
      keys[i], keys[j] = keys[j], keys[i]
    end
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = "[" .. k .. "]=" .. (10 * k) end
    local built = load("return {" .. table.concat(parts, ",") .. "}")()
    local grown = {}
    for _, k in ipairs(keys) do grown[k] = 10 * k end
    table.sort(keys)
    local values = {}
    for i, k in ipairs(keys) do values[i] = tostring(10 * k) end
    local want = "[" .. table.concat(values, ",") .. "]"
    for _, t in ipairs({ built, grown }) do
      if next(t) ~= nil then T.eq(tostring(treedoc.Encode(t)), want, "keys " .. table.concat(keys, " ")) end
    end
  end
  -- Holes at the start of the array part, whose border is its end.
  T.eq(tostring(treedoc.Encode({ nil, 20, 30 })), "[20,30]")
  T.eq(tostring(treedoc.Encode({ nil, nil, 30 })), "[30]")
  T.eq(tostring(treedoc.Encode({ 10, nil, 30 })), "[10,30]")
end)

T.case("a proper sequence keeps its order, also with tables in it", function()
  T.eq(text({ "a", { 3, 2, 1 }, { [2] = "y", [1] = "x" }, 4 }), '["a",[3,2,1],["x","y"],4]')
  local big = {}
  for i = 1, 5000 do big[i] = i end
  local doc = treedoc.Encode(big)
  T.eq(#doc, 5000.0)
  T.eq(doc[1] + doc[2500] + doc[5000], 7501.0)
end)

T.case("a proper sequence and an empty table are written without a copy of their keys", function()
  -- What Encode allocates on the Lua heap is then the handle and the
  -- writer's text as it doubles: a few times the text. Sorting keys would
  -- take several times more for each key.
  local numbers, empties = {}, {}
  for i = 1, 2000 do
    numbers[i] = i
    empties[i] = {}
  end
  for what, t in pairs({ numbers = numbers, ["empty tables"] = empties }) do
    collectgarbage()
    collectgarbage("stop")
    local before = collectgarbage("count")
    local doc = treedoc.Encode(t)
    local allocated = (collectgarbage("count") - before) * 1024
    collectgarbage("restart")
    local length = #tostring(doc)
    T.truthy(allocated < 5 * length + 4096, what .. ": " .. allocated .. " bytes allocated for " .. length)
  end
end)

T.case("an error after the text left the writer's own room leaves the next texts whole", function()
  -- Past 8 KiB the text moves off the C stack; an error raised after that
  -- leaves the moved text to the collector, and the next walks (by Encode
  -- and by a member assignment) write theirs whole.
  local rows = {}
  for i = 1, 4000 do rows[i] = { id = i, name = "row " .. i } end
  local expected = tostring(treedoc.Encode(rows))
  T.truthy(#expected > 100000, "a long text")
  local bad = { table.unpack(rows) }
  bad[#bad + 1] = { [true] = 1 }
  for _ = 1, 20 do
    T.raises("invalid key type 'boolean' in table", treedoc.Encode, bad)
    T.raises("invalid key type 'boolean' in table", function() treedoc.Decode("{}").rows = bad end)
  end
  collectgarbage()
  T.eq(tostring(treedoc.Encode(rows)), expected)
  local d = treedoc.Decode("{}")
  d.rows = rows
  T.eq(tostring(d), '{"rows":' .. expected .. "}")
end)

T.case("texts written one after another in the block the last one left are each whole", function()
  -- A long text leaves its block for the next Encode, which writes over it
  -- from the start; lengths fall and rise around the room of the block
  -- (2^17 after the texts of about 100 KB that a short one reset) and
  -- around the eighth of it below which the block is let go.
  local function long(n) return { ("x"):rep(n - 4) } end  -- ["xx..."], n bytes
  local lengths = { 100, 100000 }
  for n = 131068, 131076 do lengths[#lengths + 1] = n end
  for _, n in ipairs({ 16000, 16390, 17000, 9000, 300000, 262143, 262144, 262145, 40000, 8191, 8192, 70000 }) do
    lengths[#lengths + 1] = n
  end
  for _, n in ipairs(lengths) do
    T.eq(text(long(n)), '["' .. ("x"):rep(n - 4) .. '"]', n .. " bytes")
  end
end)

T.case("an Encode inside another one's walk writes in a block of its own", function()
  -- A finalizer that the outer walk's growths run encodes a long table of
  -- its own while the outer text sits in the block the last Encode left.
  local outer = {}
  for i = 1, 3000 do outer[i] = { id = i, name = "row " .. i } end
  local inner = {}
  for i = 1, 2000 do inner[i] = "inner " .. i end
  local outer_text, inner_text = text(outer), text(inner)
  local got = {}
  T.with_eager_collector(function()
    for _ = 1, 20 do
      local armed = true
      setmetatable({}, { __gc = function() if armed then got[#got + 1] = text(inner) end end })
      local t = text(outer)
      armed = false
      T.eq(t, outer_text, "the outer text")
    end
  end)
  if not T.checked_lua then T.truthy(#got > 0, "an inner Encode ran") end
  for i, t in ipairs(got) do T.eq(t, inner_text, "inner text " .. i) end
end)

T.case("a block put in the keeper's place by a script is never written", function()
  local keeper = debug.getuservalue(treedoc.Decode("[]"))
  local rows = {}
  for i = 1, 3000 do rows[i] = { id = i } end
  local expected = text(rows)
  T.eq(type(debug.getuservalue(keeper)), "userdata", "the block a long text left")
  local file = io.tmpfile()
  local doc = treedoc.Decode('{"a":[1,2]}')
  local others = { file, doc, debug.getuservalue(doc), {}, 7, "text", false }
  for _, other in ipairs(others) do
    debug.setuservalue(keeper, other)
    T.eq(text(rows), expected, "after " .. type(other))
    debug.setuservalue(keeper, other)
    T.eq(text({ 1 }), "[1]")
  end
  T.eq(tostring(doc), '{"a":[1,2]}')
  T.truthy(file:write("still a file"), "the file")
  file:seek("set")
  T.eq(file:read("a"), "still a file")
  file:close()
  -- The block itself, held by a script while it is written again.
  text(rows)
  local block = debug.getuservalue(keeper)
  T.eq(text(rows), expected, "with the block held")
  T.eq(debug.getuservalue(keeper), block, "written again in the same block")
end)

T.case("a short text after a long one lets the long one's block go", function()
  local long = { ("x"):rep(4000000) }
  local function heap() collectgarbage() collectgarbage() return collectgarbage("count") * 1024 end
  text({ 1 })
  local before = heap()
  text(long)
  T.truthy(heap() - before > 4000000, "the long text's block is kept")
  text({ 1 })
  T.truthy(heap() - before < 100000, "and let go after a short one")
  -- Short: a text that fits the writer's own room, also when it fills an
  -- eighth of the block a text of 9,000 bytes left (16 KiB).
  local keeper = debug.getuservalue(treedoc.Decode("[]"))
  local function sized(n) return { ("x"):rep(n - 4) } end
  for _, c in ipairs({ { 3000, false }, { 8191, false }, { 8192, true }, { 9000, true } }) do
    text({ 1 })
    text(sized(9000))
    T.eq(text(sized(c[1])), '["' .. ("x"):rep(c[1] - 4) .. '"]', c[1] .. " bytes")
    T.eq(debug.getuservalue(keeper) ~= nil, c[2], "a block kept after " .. c[1] .. " bytes")
  end
end)

T.case("an error while sorting an array's keys leaves nothing behind", function()
  -- A value that cannot be stored comes after the sort; so does a nested
  -- unsorted table with a bad key.
  local cases = {
    { [10] = 1, [5] = { [true] = 1 } },
    { [3] = { [20] = 1, [10] = { [print] = 2 } }, [1] = 0 },
  }
  for _ = 1, 20 do
    for _, t in ipairs(cases) do T.raises("invalid key type", treedoc.Encode, t) end
  end
  collectgarbage()
  collectgarbage()
  T.eq(text({ [3] = "c", [1] = "a" }), '["a","c"]')
end)

T.case("a finalizer changing a table while it is written: removed values left out, added keys never read", function()
  -- The change runs in a finalizer at the k-th collector run inside the
  -- call, for k = 0, 1, ...: so it lands at each allocation of the walk in
  -- turn, with the collector stepping at nearly every one. The walk of
  -- `heavy` allocates (its arrays are sorted); "two" follows it.
  local function heavy()
    local t = {}
    for i = 1, 20 do t[i] = { [2] = i, [3] = -i } end
    return t
  end
  local heavy_text = tostring(treedoc.Encode(heavy()))
  -- Values that fill the writer's room on the C stack (8 KiB) to its last
  -- byte but one, ",": the next array's opening bracket is then the
  -- allocation, after that array's keys were counted (in Encode).
  local pad = {}
  for i = 1, 1638 do pad[i] = true end
  local pad_text = ("true,"):rep(1638)
  local function padded(value)
    local t = { table.unpack(pad) }
    t[#pad + 1] = value
    return t
  end
  -- What, a maker of the value and its change, and every outcome allowed
  -- (the text, or the error): of a change before the table's keys were
  -- looked at, and of one during or after its walk.
  local cases = {
    { "a value removed from a sequence",
      function() local seq = { heavy(), "two", "three" } return { m = seq }, function() seq[2] = nil end end,
      { '{"m":[' .. heavy_text .. ',"two","three"]}', '{"m":[' .. heavy_text .. ',"three"]}' } },
    { "a value removed from a sorted array",
      function()
        local arr = { [10] = heavy(), [20] = "two", [30] = "three" }
        return { m = arr }, function() arr[20] = nil end
      end,
      { '{"m":[' .. heavy_text .. ',"two","three"]}', '{"m":[' .. heavy_text .. ',"three"]}' } },
    { "keys added around a sequence",
      function() local seq = { 1, 2, 3 } return padded(seq), function() seq[0], seq[4] = "zero", "four" end end,
      { "[" .. pad_text .. "[1,2,3]]", "[" .. pad_text .. '["zero",1,2,3,"four"]]' } },
    { "a key without a JSON form added to a sorted array",
      function() local arr = { [10] = 1, [20] = 2 } return { arr }, function() arr[true] = 3 end end,
      { "[[1,2]]", "error: invalid key type 'boolean' in table", "error: table changed while it was converted" } },
    { "a name added to a sorted array",
      function() local arr = { [10] = 1 } return { arr }, function() arr.x = 3 end end,
      { "[[1]]", '[{"10":1,"x":3}]', '[{"x":3,"10":1}]', "error: table changed while it was converted" } },
  }
  local function outcome(ok, result)
    if not ok then return "error: " .. T.message(result) end
    return tostring(result)
  end
  local function run(call, change, k)
    local inside, done, runs, fired = false, false, 0, false
    local function arm()
      setmetatable({}, { __gc = function()
        if done then return end
        if inside then
          runs = runs + 1
          if runs > k then
            done, fired = true, true
            change()
            return
          end
        end
        arm()
      end })
    end
    collectgarbage()
    arm()
    inside = true
    local ok, result = pcall(call)
    inside, done = false, true
    return fired, outcome(ok, result)
  end
  local calls = {
    { "Encode", treedoc.Encode, function(t) return t end },
    { "assignment", function(v)
        local doc = treedoc.Decode("{}")
        doc.v = v
        return doc
      end, function(t) return t:match("^error") and t or '{"v":' .. t .. "}" end },
  }
  T.with_eager_collector(function()
    for _, c in ipairs(cases) do
      for _, how in ipairs(calls) do
        local allowed = {}
        for _, t in ipairs(c[3]) do allowed[how[3](t)] = true end
        local fired_inside = false
        for k = 0, 15 do
          local value, change = c[2]()
          local fired, got = run(function() return how[2](value) end, change, k)
          fired_inside = fired_inside or fired
          T.truthy(allowed[got], c[1] .. " in " .. how[1] .. ", change at run " .. k .. ": " .. got)
        end
        T.truthy(fired_inside, c[1] .. " in " .. how[1] .. ": the finalizer ran inside the call")
      end
    end
  end)
end)

T.case("the same table twice is not a cycle", function()
  local shared = { 1 }
  T.eq(text({ shared, shared, { shared } }), "[[1],[1],[[1]]]")
end)

T.case("Encode round trips through Decode", function()
  local t = { name = "x", list = { 1, 2.5, "three", false }, nested = { deep = { 9007199254740993 } } }
  local doc = treedoc.Decode(text(t))
  T.eq(doc.name, "x")
  T.eq(doc.list[2], 2.5)
  T.eq(doc.list[3], "three")
  T.eq(doc.list[4], false)
  T.eq(doc.nested.deep[1], 9007199254740993)
end)

T.case("keys that are neither strings nor numbers are rejected", function()
  local cases = {
    { { [true] = 1 }, "invalid key type 'boolean' in table" },
    { { [{}] = 1 }, "invalid key type 'table' in table" },
    { { a = { b = { [print] = 1 } } }, "invalid key type 'function' in table" },
    { { 1, 2, [io.stdout] = 1 }, "invalid key type 'userdata' in table" },
  }
  for _, c in ipairs(cases) do
    T.raises(c[2], treedoc.Encode, c[1])
    T.eq(text({ 1, { a = 2 } }), '[1,{"a":2}]')
  end
  -- A bad key among names, met before or after them as the traversal goes
  -- (each table of its own size, each function kept, so at its own address
  -- and place in the hash part): the message names the key's type, not its
  -- value's.
  local kept = {}
  for i = 1, 40 do
    local t = {}
    for j = 1, i do t["k" .. j] = j end
    kept[i] = function() return i end
    t[kept[i]] = i
    T.raises("invalid key type 'function' in table", treedoc.Encode, t)
  end
end)

T.case("a table that contains itself is rejected", function()
  local direct = {}
  direct.self = direct
  local outer = { inner = { list = {} } }
  outer.inner.list[1] = outer
  local deep_loop = { x = {} }
  deep_loop.x.y = deep_loop.x
  -- the walk first goes deepest through a chain that does not repeat
  local behind_chain = { chain = nest(999) }
  behind_chain.again = behind_chain
  for _, t in ipairs({ direct, outer, deep_loop, behind_chain }) do
    T.raises("table contains itself", treedoc.Encode, t)
    T.eq(text({ a = { 1 } }), '{"a":[1]}')
  end
end)

T.case("nesting of 1000 tables is encoded, deeper is rejected", function()
  local doc = treedoc.Encode((nest(1000)))
  T.eq(tostring(doc), string.rep("[", 1000) .. string.rep("]", 1000))
  T.raises("table nested deeper than 1000 levels", treedoc.Encode, (nest(1001)))
  T.raises("table nested deeper than 1000 levels", treedoc.Encode, (nest(5000)))
  T.eq(text({ 1 }), "[1]")
end)

T.case("a half-built document after an error is collected normally", function()
  for _ = 1, 50 do
    pcall(treedoc.Encode, { 1, 2, { 3, { [true] = 4 } } })
  end
  collectgarbage()
  collectgarbage()
  T.eq(text({ ok = true }), '{"ok":true}')
end)

T.case("a JSON handle value is stored as a copy of its document", function()
  local src = treedoc.Decode('{"a":[1,2]}')
  local doc = treedoc.Encode({ src, named = src })
  T.eq(tostring(doc), '{"1":{"a":[1,2]},"named":{"a":[1,2]}}')
  src.a = "changed"
  src.b = 1
  T.eq(tostring(doc), '{"1":{"a":[1,2]},"named":{"a":[1,2]}}')
  T.eq(tostring(src), '{"a":"changed","b":1}')
  local list = treedoc.Encode({ treedoc.Decode("7"), treedoc.Decode('"s"'), treedoc.Decode("[]") })
  T.eq(tostring(list), '[7,"s",[]]')
  local inner = doc.named
  inner.a = 0
  T.eq(doc.named.a[1], 1.0)
end)

T.case("a stored document's text of any length fits the writer as it grows", function()
  -- Lengths around the writer's room on the C stack (8 KiB) and around
  -- twice that, where its first userdata is outgrown, at the start of an
  -- array and of a member, and before an object.
  local lengths = {}
  for n = 8180, 8200 do lengths[#lengths + 1] = n end
  for n = 16375, 16390 do lengths[#lengths + 1] = n end
  for _, n in ipairs(lengths) do
    local doc = treedoc.Decode('"' .. ("x"):rep(n - 2) .. '"')
    local t = tostring(doc)
    T.eq(text({ doc }), "[" .. t .. "]", n .. " bytes in an array")
    T.eq(text({ k = doc }), '{"k":' .. t .. "}", n .. " bytes in an object")
    -- One of them leaves the room full at the next object's brace.
    T.eq(text({ doc, { k = 1 } }), "[" .. t .. ',{"k":1}]', n .. " bytes before an object")
  end
end)

T.case("every byte value reaches the document exactly, through Encode and through assignment", function()
  -- Each control byte, the quote, the backslash, DEL and bytes from 0x80,
  -- alone and inside a run long enough for the writer's word-wide scan, with
  -- and without a zero byte (which an assignment sends as JSON text).
  local all = {}
  for b = 0, 255 do all[#all + 1] = string.char(b) end
  local samples = { table.concat(all), 'say "hi" \\ bye', "\b\f\n\r\t\1\31\127", ("x"):rep(9) .. "\31" .. ("y"):rep(9) }
  for b = 0, 255 do samples[#samples + 1] = ("ab"):rep(5) .. string.char(b) .. ("cd"):rep(5) end
  -- A quote at each place of the first words: at a word's start, its end, between two.
  for at = 0, 17 do samples[#samples + 1] = ("x"):rep(at) .. '"' .. ("y"):rep(17 - at) end
  for i, s in ipairs(samples) do
    local what = "sample " .. i
    local encoded = treedoc.Encode({ v = s, [s] = 1 })
    T.eq(encoded.v, s, what .. " encoded")
    local again = treedoc.Decode(tostring(encoded))
    T.eq(again.v, s, what .. " decoded from the text")
    local doc = treedoc.Decode("{}")
    doc.v = s
    T.eq(doc.v, s, what .. " assigned")
    T.eq(tostring(doc), tostring(treedoc.Decode(tostring(doc))), what .. " written back")
  end
end)

T.case("strings of every short length keep their bytes with an escape at any place", function()
  -- The writer takes a string's last 1 to 15 bytes by overlapping loads of
  -- 8, 4 or single bytes: an escape at each place of strings up to 40 bytes,
  -- alone or followed by a second one at the end, with plain bytes from 0x80
  -- around it, as a value and as a name.
  local escapes = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\0"] = "\\u0000", ["\31"] = "\\u001f" }
  for len = 1, 40 do
    for at = 1, len do
      for _, c in ipairs({ '"', "\n", "\0", "\31" }) do
        local s = ("x\xE9"):rep(len):sub(1, at - 1) .. c .. ("y"):rep(len - at)
        for _, v in ipairs({ s, s:sub(1, -2) .. "\\" }) do
          local what = ("%q"):format(v)
          T.eq(treedoc.Encode({ v })[1], v, what .. " as a value")
          T.eq(text({ [v] = 1 }), '{"' .. v:gsub('[%c"\\]', escapes) .. '":1}', what .. " as a name")
        end
      end
    end
    local plain = ("z"):rep(len)
    T.eq(text({ plain }), '["' .. plain .. '"]', len .. " plain bytes")
  end
end)

T.case("integers read as floats up to 2^53 in magnitude, beyond as integers", function()
  local cases = {
    { "9007199254740992", "float" }, { "-9007199254740992", "float" },
    { "9007199254740993", "integer" }, { "-9007199254740993", "integer" },
    { "9223372036854775807", "integer" }, { "-9223372036854775808", "integer" },
    { "2147483647", "float" }, { "-2147483648", "float" },
  }
  for _, c in ipairs(cases) do
    local v = treedoc.Decode("[" .. c[1] .. "]")[1]
    T.eq(math.type(v), c[2], c[1])
    T.eq(string.format("%.0f", v), string.format("%.0f", math.tointeger(v) or v), c[1] .. " value")
    local doc = treedoc.Decode("{}")
    doc.n = tonumber(c[1])
    T.eq(tostring(doc), '{"n":' .. c[1] .. "}", c[1] .. " assigned")
  end
end)

T.finish()
