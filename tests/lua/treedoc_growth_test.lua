-- treedoc: containers grown by copy, append and store back hold host memory
-- in proportion to their elements, however many rounds the pattern runs.
-- Needs the emulated host's count of live host bytes.
local T = require "testlib"
local treedoc = require "treedoc"
local emu = require "hostemu"

local ROUNDS = 64
-- Bytes a container may hold per element (node, spare room, name index)
-- and in all (handles, the document around it).
local PER_ELEMENT, FIXED = 256, 4096

local function live_bytes()
  T.settle()
  return emu.live_bytes()
end

-- Runs round(i) for i = 1..ROUNDS; after each, what the pattern holds must
-- be linear in its element count (count(i)).
local function bounded(round, count)
  local before = live_bytes()
  for i = 1, ROUNDS do
    round(i)
    local held = live_bytes() - before
    local limit = PER_ELEMENT * count(i) + FIXED
    if held > limit then
      error(string.format("round %d: %d bytes held for %d elements (limit %d)", i, held, count(i), limit), 2)
    end
  end
end

T.case("array member: copy, append, store back", function()
  local doc = treedoc.Decode('{"ids":[1,2,3]}')
  bounded(function(i)
    local ids = doc.ids
    ids[#ids + 1] = i
    doc.ids = ids
  end, function(i) return 3 + i end)
  T.eq(#doc.ids, 3.0 + ROUNDS)
  T.eq(doc.ids[3 + ROUNDS], 1.0 * ROUNDS)
end)

T.case("object member: copy, add a member, store back", function()
  local doc = treedoc.Decode('{"o":{"a":1}}')
  bounded(function(i)
    local o = doc.o
    o["k" .. i] = i
    doc.o = o
  end, function(i) return 1 + i end)
  T.eq(doc.o["k" .. ROUNDS], 1.0 * ROUNDS)
  T.eq(doc.o.a, 1.0)
end)

T.case("chain: the element of a fresh document, appended to", function()
  local h = treedoc.Encode({ 1, 2, 3 })
  bounded(function(i)
    h = treedoc.Encode({ h })[1]
    h[#h + 1] = i
  end, function(i) return 3 + i end)
  T.eq(#h, 3.0 + ROUNDS)
  T.eq(h[3 + ROUNDS], 1.0 * ROUNDS)
end)

-- The peak, with the collector left to itself: each garbage copy of a
-- grown member shares host storage that only its collection frees, so the
-- module must tell the collector about the host memory an assignment takes.
-- Without that the peak grows with the square of the element count.
T.case("the peak host memory of the idiom is linear in the elements", function()
  local n = T.scaled(4000)
  for _, grow in ipairs({
    function(doc, i) local ids = doc.ids; ids[#ids + 1] = i; doc.ids = ids end,
    function(doc, i) local o = doc.o; o["k" .. i] = i; doc.o = o end,
  }) do
    local doc = treedoc.Decode('{"ids":[],"o":{}}')
    local before = live_bytes()
    local peak = 0
    for i = 1, n do
      grow(doc, i)
      local held = emu.live_bytes() - before
      if held > peak then peak = held end
    end
    local limit = 4 * PER_ELEMENT * n + 16 * FIXED
    T.truthy(peak <= limit, string.format("peak %d bytes for %d elements (limit %d)", peak, n, limit))
  end
end)

-- A read that is appended to and dropped, round after round, copies the
-- member: the end of its storage holds an earlier round's element, which
-- the copy must not see. Each dropped read then holds a copy of the member
-- until it is collected, so the module must tell the collector about the
-- writes, or the copies pile up with the rounds.
T.case("member reads appended to and dropped hold memory linear in the member", function()
  local size = 2000
  local members = {}
  for i = 1, size do members[i] = string.format('"m%d":%d', i, i) end
  for _, c in ipairs({
    { "array", "[" .. string.rep("1,", size - 1) .. "1]", function(m, i) m[#m + 1] = i end },
    { "object", "{" .. table.concat(members, ",") .. "}", function(m, i) m["k" .. i] = i end },
  }) do
    local label, text, grow = c[1], c[2], c[3]
    local doc = treedoc.Decode('{"m":' .. text .. '}')
    local before = live_bytes()
    local peak = 0
    for i = 1, T.scaled(2000) do
      local m = doc.m
      grow(m, i)
      local held = emu.live_bytes() - before
      if held > peak then peak = held end
    end
    local limit = 8 * PER_ELEMENT * size
    T.truthy(peak <= limit, string.format("%s: peak %d bytes for %d members (limit %d)", label, peak, size, limit))
    T.eq(#doc.m, 1.0 * size, label .. ": the document keeps its member")
  end
end)

-- The work: what the rounds allocate in all, releases not subtracted, stays
-- a few hundred bytes a round (a handle's node, the storage doubling), as
-- for appends at the top level, where copying the member each round would
-- allocate in proportion to its elements every round.
T.case("the idiom allocates amortized constant bytes a round", function()
  local n = T.scaled(40000)
  local function allocated(grow, doc)
    local before = emu.allocated_bytes()
    for i = 1, n do grow(doc, i) end
    return (emu.allocated_bytes() - before) / n
  end
  local top = allocated(function(doc, i) doc[#doc + 1] = i end, treedoc.Decode("[]"))
  local cases = {
    { "array member", 512, '{"ids":[]}',
      function(doc, i) local ids = doc.ids; ids[#ids + 1] = i; doc.ids = ids end },
    { "object member", 1024, '{"o":{}}',
      function(doc, i) local o = doc.o; o["k" .. i] = i; doc.o = o end },
    { "array of messages", 4096, '{"history":[]}',
      function(doc, i)
        local h = doc.history
        h[#h + 1] = { id = i, text = "hello", from = { "x" } }
        doc.history = h
      end },
  }
  for _, c in ipairs(cases) do
    local name, limit, text, grow = c[1], c[2], c[3], c[4]
    local per_round = allocated(grow, treedoc.Decode(text))
    T.truthy(per_round <= limit,
      string.format("%s: %.0f bytes a round over %d rounds (limit %d; top-level appends %.0f)",
                    name, per_round, n, limit, top))
  end
end)

T.case("nothing held once the documents go", T.leak_checked(function()
  local doc = treedoc.Decode('{"ids":[],"o":{}}')
  for i = 1, ROUNDS do
    local ids, o = doc.ids, doc.o
    ids[#ids + 1] = i
    o["k" .. i] = i
    doc.ids, doc.o = ids, o
  end
end))

T.finish()
