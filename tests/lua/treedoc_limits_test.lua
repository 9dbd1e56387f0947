-- treedoc at its limits: nesting (1000 levels in, 1001 out, a million
-- brackets, documents far deeper than the text can be), tables that contain
-- themselves, and large arrays and objects through every operation.
local T = require "testlib"
local treedoc = require "treedoc"

local Decode, Encode = treedoc.Decode, treedoc.Encode

-- The emulated host's accounting is what the leak checks (T.leak_checked)
-- compare.
assert(type(require("hostemu").live_blocks) == "function", "hostemu has no live_blocks")

local function rejected(text, what)
  local r = table.pack(Decode(text))
  T.eq(r.n, 2, what .. ": results")
  T.eq(getmetatable(r[1]), debug.getregistry().JSON, what .. ": handle")
  T.eq(tostring(r[1]), "null", what .. ": text")
  T.eq(#r[1], 0.0, what .. ": #")
  return r[2]
end

local nest = T.nest

T.case("a million nested brackets are rejected cleanly", T.leak_checked(function()
  local cases = {
    { string.rep("[", 1000000), 1000, "open arrays" },
    { string.rep("[", 1000000) .. string.rep("]", 1000000), 1000, "closed arrays" },
    { string.rep('{"a":', 1000000), 5000, "open objects" },
    { string.rep('[{"a":', 500000), 3000, "arrays and objects" },
  }
  for _, c in ipairs(cases) do
    local err = rejected(c[1], c[3])
    local expected = "at byte " .. c[2] .. ": nesting deeper than 1000 levels"
    T.truthy(err:find(expected, 1, true), c[3] .. ": " .. err)
  end
  T.eq(tostring(Decode("[[1]]")), "[[1]]")
end))

T.case("1000 levels of text are read, 1001 rejected at the bracket that goes over", function()
  local kinds = {
    { "[", "]", "" },
    { '{"k":', "}", "0" },
  }
  for _, k in ipairs(kinds) do
    local open, close, inner = k[1], k[2], k[3]
    local text = string.rep(open, 1000) .. inner .. string.rep(close, 1000)
    local doc, err = Decode(text)
    T.eq(err, nil, open .. " 1000 levels")
    T.eq(tostring(doc), text)
    -- Walk down through member reads, each giving an independent document.
    local d, levels = doc, 1
    while true do
      local next_doc = open == "[" and d[1] or d.k
      if getmetatable(next_doc) ~= getmetatable(doc) then break end
      d, levels = next_doc, levels + 1
    end
    T.eq(levels, 1000, open .. " levels read")
    local err2 = rejected(string.rep(open, 1001) .. inner .. string.rep(close, 1001), open .. " 1001 levels")
    local offset = 1000 * #open
    T.truthy(err2:find("at byte " .. offset .. ":", 1, true), "offset of the 1001st level: " .. err2)
  end
end)

T.case("a 1001-level table is rejected by Encode and by assignment, leaving documents alone", T.leak_checked(function()
  local deep = nest(1001)
  -- Objects under one name: the names on the way down repeat, the tables not.
  local named = {}
  for _ = 1, 1001 do named = { k = named } end
  local cases = {
    { deep, "array chain" },
    { { a = { b = nest(999) } }, "objects around a chain" },
    { named, "object chain under one name" },
  }
  for _, c in ipairs(cases) do
    T.raises("table nested deeper than 1000 levels", Encode, c[1])
    local doc = Decode('{"a":[1]}')
    T.raises("table nested deeper than 1000 levels", function() doc.a = c[1] end)
    T.raises("table nested deeper than 1000 levels", function() doc.new = c[1] end)
    local list = Decode("[1]")
    T.raises("table nested deeper than 1000 levels", function() list[2] = c[1] end)
    T.eq(tostring(doc), '{"a":[1]}', c[2])
    T.eq(tostring(list), "[1]", c[2])
  end
  -- As a member, a table is one level deeper than on its own.
  local ok = Decode("{}")
  ok.a = nest(999)
  T.raises("document nested deeper than 1000 levels", function() ok.b = nest(1000) end)
  T.eq(tostring(ok), '{"a":' .. string.rep("[", 999) .. string.rep("]", 999) .. "}")
  local _, err = Decode(tostring(ok))
  T.eq(err, nil, "the document parses back")
end))

-- A value with no JSON form converts to an empty object inside a table, one
-- level deeper than the table that holds it: at the 1000th level that object
-- is the 1001st, refused like a 1001st table, by Encode and by assignment.
T.case("a value without a JSON form at the 1000th level is refused as too deep", T.leak_checked(function()
  for _, v in ipairs({ print, coroutine.create(print), io.stdout }) do
    local deep, inner = nest(1000)
    inner[1] = v
    T.raises("table nested deeper than 1000 levels", Encode, deep)
    local shallow, inner999 = nest(999)
    inner999[1] = v
    T.eq(tostring(Encode(shallow)), string.rep("[", 999) .. "{}" .. string.rep("]", 999), type(v) .. " at level 1000")
    local doc = Decode('{"a":[1]}')
    T.raises("nested deeper than 1000 levels", function() doc.a = shallow end)
    T.eq(tostring(doc), '{"a":[1]}', type(v))
  end
end))

T.case("tables that contain themselves are rejected by Encode and by assignment", function()
  local direct = {}
  direct[1] = direct
  local far, bottom = nest(500)
  bottom.x = far
  local via_key = { a = {} }
  via_key.a.b = { c = via_key.a }
  -- A ring of 1000: the walk meets its first table again at level 1001.
  local ring, last = nest(1000)
  last[1] = ring
  local doc = Decode("[]")
  for i, t in ipairs({ direct, far, via_key, ring }) do
    T.raises("table contains itself", Encode, t)
    T.raises("table contains itself", function() doc[1] = t end)
    T.eq(tostring(doc), "[]", "case " .. i)
  end
end)

T.case("a document stored in a table or a member counts with its own depth", T.leak_checked(function()
  local function chain(n) return Decode(string.rep("[", n) .. string.rep("]", n)) end
  local d999, d1000 = chain(999), chain(1000)
  local function parses_back(doc, what)
    local _, err = Decode(tostring(doc))
    T.eq(err, nil, what .. " parses back")
  end
  parses_back(Encode({ d999 }), "a 999-level document in a table")
  T.raises("document nested deeper than 1000 levels", function() Decode("{}").x = Encode({ d999 }) end)
  T.raises("document nested deeper than 1000 levels", Encode, { d1000 })
  T.raises("document nested deeper than 1000 levels", Encode, { { x = d999 } })
  local holder = Decode("{}")
  holder.a = d999
  T.raises("document nested deeper than 1000 levels", function() holder.b = d1000 end)
  parses_back(holder, "a 999-level member")
  -- A document made 1000 deep by assignment is as deep as its text.
  T.raises("document nested deeper than 1000 levels", Encode, { holder })
  T.raises("document nested deeper than 1000 levels", function() Decode("[]")[1] = holder end)
  -- A table assigned to a member counts with the member's level too.
  local by_table = Decode("{}")
  by_table.a = nest(999)
  T.raises("document nested deeper than 1000 levels", function() Decode("{}").b = by_table end)
  T.raises("document nested deeper than 1000 levels", Encode, { by_table })
  -- A member read is one level less deep, so it goes back where it was.
  holder.c = holder.a
  parses_back(holder, "a member stored back")
  -- Once the deep members are gone, the document fits again.
  holder.a, holder.c = 1, 2
  local outer = Decode("{}")
  outer.h = holder
  T.eq(tostring(outer), '{"h":{"a":1,"c":2}}')
end))

T.case("a UTF-8 byte order mark before the text is skipped, and offsets count it", function()
  local bom = "\239\187\191"
  local doc, err = Decode(bom .. '{"a":1}')
  T.eq(err, nil)
  T.eq(tostring(doc), '{"a":1}')
  local _, bad = Decode(bom .. "[1,]")
  T.eq(bad, "invalid JSON at byte 6: expected a value")
  local _, only = Decode(bom)
  T.eq(only, "invalid JSON at byte 3: unexpected end of text")
  -- Only at the start, and only the whole mark.
  T.truthy(select(2, Decode(" " .. bom .. "1")), "a mark after white space")
  T.truthy(select(2, Decode("\239\187" .. "1")), "a partial mark")
end)

-- The two large cases below take their sizes from T.scaled: a million
-- elements and 100000 members unless KES_TEST_SCALE says otherwise.
T.case("a million-element array decodes, reads, writes and collects", T.leak_checked(function()
  local n = T.scaled(1000000)
  local parts = {}
  for i = 1, n do parts[i] = tostring(i) end
  local text = "[" .. table.concat(parts, ",") .. "]"
  local doc, err = Decode(text)
  T.eq(err, nil)
  T.eq(#doc, n + 0.0)
  T.eq(tostring(doc), text)
  local sum = 0
  for i = 1, n do sum = sum + doc[i] end
  T.eq(sum, n * (n + 1) / 2 + 0.0)
  T.eq(doc[n + 1], nil)
  T.eq(doc[tostring(n)], n + 0.0)
  doc[1] = "first"
  doc[n] = { last = true }
  doc[n + 1] = false
  T.eq(#doc, n + 1.0)
  parts[1], parts[n], parts[n + 1] = '"first"', '{"last":true}', "false"
  T.eq(tostring(doc), "[" .. table.concat(parts, ",") .. "]")
  -- The same array from a Lua table.
  local t = {}
  for i = 1, n do t[i] = i end
  local encoded = Encode(t)
  T.eq(#encoded, n + 0.0)
  T.eq(tostring(encoded), text)
  T.eq(encoded[n], n + 0.0)
end))

T.case("a 100000-member object decodes, reads, writes and collects", T.leak_checked(function()
  local n = T.scaled(100000)
  local parts = {}
  for i = 1, n do parts[i] = string.format('"k%d":%d', i, i) end
  local text = "{" .. table.concat(parts, ",") .. "}"
  local doc, err = Decode(text)
  T.eq(err, nil)
  T.eq(#doc, n + 0.0)
  T.eq(tostring(doc), text)
  -- Every member by name: a lookup that scanned the members would take
  -- ten billion steps here.
  local sum = 0
  for i = 1, n do sum = sum + doc["k" .. i] end
  T.eq(sum, n * (n + 1) / 2 + 0.0)
  T.eq(doc.k0, nil)
  for i = 1, n, 1000 do doc["k" .. i] = "s" .. i end
  for i = n + 1, n + 10 do doc["k" .. i] = i end
  T.eq(#doc, n + 10.0)
  for i = 1, n, 1000 do
    T.eq(doc["k" .. i], "s" .. i)
    parts[i] = string.format('"k%d":"s%d"', i, i)
  end
  for i = n + 1, n + 10 do parts[i] = string.format('"k%d":%d', i, i) end
  T.eq(tostring(doc), "{" .. table.concat(parts, ",") .. "}")
  -- The same members from a Lua table: order is the table's, values by name.
  local t = {}
  for i = 1, n do t["k" .. i] = i end
  local encoded = Encode(t)
  T.eq(#encoded, n + 0.0)
  for i = 1, n, 7 do T.eq(encoded["k" .. i], i + 0.0, "k" .. i) end
  local again = Decode(tostring(encoded))
  T.eq(tostring(again), tostring(encoded))
end))

T.finish()
