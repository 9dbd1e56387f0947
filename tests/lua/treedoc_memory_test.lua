-- treedoc: host memory -- documents release their nodes when collected, and a
-- failed host allocation at any point of a call raises an error and leaks
-- nothing. Needs the emulated host's view of host allocations.
local T = require "testlib"
local treedoc = require "treedoc"

local has_emu, emu = pcall(require, "hostemu")
if not (has_emu and type(emu) == "table" and emu.live_blocks and emu.fail_allocation) then
  emu = nil
end

local settle = T.settle

local function live()
  if not emu then T.skip("hostemu with live_blocks and fail_allocation is not available") end
  settle()
  return emu.live_blocks()
end

-- Host blocks that one document from make() holds.
local function blocks_of_one(make)
  local before = live()
  local doc = make()
  local held = emu.live_blocks() - before
  T.eq(getmetatable(doc), debug.getregistry().JSON, "make gives a document")
  return held
end

T.case("collection deletes nodes", T.leak_checked(function()
  local before = live()
  local docs = {}
  for i = 1, 100 do docs[i] = treedoc.Decode('{"a":[1,2,{"b":"text"}]}') end
  local e = treedoc.Encode({ docs[1], x = { 1, 2, 3 } })
  local sub = e.x
  T.truthy(emu.live_blocks() > before, "documents hold host memory")
  getmetatable(sub).__gc(sub)
end))

T.case("documents made in a loop are collected while it runs", function()
  -- Their nodes live outside the Lua heap; Decode and Encode tell the
  -- collector about them, so garbage documents do not pile up.
  local parts, tab = {}, {}
  for i = 1, 3000 do
    parts[i] = '{"name":"member number ' .. i .. '","values":[1,2,3]}'
    tab[i] = { name = "member number " .. i, values = { 1, 2, 3 } }
  end
  local text = "[" .. table.concat(parts, ",") .. "]"
  local makers = {
    { "Decode", function() return treedoc.Decode(text) end },
    { "Encode", function() return treedoc.Encode(tab) end },
  }
  for _, m in ipairs(makers) do
    local before = live()
    local per_doc = blocks_of_one(m[2])
    T.truthy(per_doc > 0, m[1] .. " holds host memory")
    settle()
    local peak = 0
    for _ = 1, 200 do
      m[2]()
      peak = math.max(peak, emu.live_blocks() - before)
    end
    T.truthy(peak < 40 * per_doc, m[1] .. ": at most " .. peak / per_doc .. " of 200 documents alive at once")
    T.eq(live(), before)
  end
end)

T.case("a loop of container reads holds memory that the collector's pacing bounds", function()
  -- A container read is a handle of its own, whose node (a copy sharing the
  -- member's storage) lives in host memory until its finalizer runs. The
  -- collector is left to itself: the handles waiting for it must not pile
  -- up, in the Lua heap or in host memory, as the loop goes on.
  local items = {}
  for i = 1, 50 do items[i] = string.format('{"id":%d,"name":"item %d","tags":["a","b"]}', i, i) end
  local doc = treedoc.Decode('{"head":{"v":1},"m":[' .. table.concat(items, ",") .. '],"tail":"x"}')
  local before = live()
  local function peaks(reads)
    settle()
    local heap0 = collectgarbage("count")
    local host, heap = 0, 0
    for i = 1, reads do
      local m = doc.m
      if i % 500 == 0 then
        T.truthy(#m == 50, "the member read")
        host = math.max(host, emu.live_blocks() - before)
        heap = math.max(heap, collectgarbage("count") - heap0)
      end
    end
    return host, heap
  end
  local few, many = T.scaled(50000), T.scaled(200000)
  local host_few, heap_few = peaks(few)
  local host_many, heap_many = peaks(many)
  T.truthy(host_many <= 2 * host_few + 1000,
    string.format("host blocks held: %d for %d reads, %d for %d", host_many, many, host_few, few))
  T.truthy(heap_many <= 2 * heap_few + 256,
    string.format("Lua heap growth: %.0f KiB for %d reads, %.0f KiB for %d", heap_many, many, heap_few, few))
  settle()
  T.eq(live(), before)
end)

T.case("an assignment of a scalar the library's setters hold takes no host memory", function()
  -- A 32-bit integer, a float, a boolean, null and a string without a zero
  -- byte replace a member in place; an integer beyond 32 bits and a string
  -- with a zero byte go to the library as JSON text, which it parses.
  if not emu then T.skip("hostemu is not available") end
  local doc = treedoc.Decode('{"x":1}')
  local cases = {
    { 0, false }, { -1, false }, { 2147483647, false }, { -2147483648, false }, { 2.5, false },
    { true, false }, { "text", false }, { "", false }, { nil, false },
    { 2147483648, true }, { -2147483649, true }, { "a\0b", true },
  }
  for _, c in ipairs(cases) do
    local before = emu.allocated_bytes()
    doc.x = c[1]
    local allocated = emu.allocated_bytes() - before
    T.eq(allocated > 0, c[2], string.format("%q: %d bytes", c[1], allocated))
    T.eq(doc.x, type(c[1]) == "number" and c[1] * 1.0 or c[1], string.format("%q read back", c[1]))
  end
end)

T.case("a document built 999 deep by assignment is stored as a member without its text written", function()
  -- Each assignment keeps the handle's bound of its nesting exact, so the
  -- check against the limit of 1000 needs no measuring of the text (which
  -- would take host memory the size of the text).
  if not emu then T.skip("hostemu is not available") end
  local function stored(d)
    local target = treedoc.Decode('{"a":1}')
    local before = emu.allocated_bytes()
    target.x = d
    return emu.allocated_bytes() - before
  end
  local builders = {
    { "a table", function(depth)
        local d = treedoc.Decode("[]")
        d[1] = T.nest(depth - 1)
        return d
      end },
    { "a scalar, then documents", function(depth)
        local d = treedoc.Decode("[]")
        d[1] = 1
        for _ = 2, depth do
          local outer = treedoc.Decode("[]")
          outer[1] = d
          d = outer
        end
        return d
      end },
  }
  for _, b in ipairs(builders) do
    local shallow, deep = stored(b[2](3)), stored(b[2](999))
    T.eq(deep, shallow, b[1] .. ": bytes taken to store 999 levels and 3")
    T.raises("nested deeper than 1000 levels", stored, b[2](1000))
  end
end)

-- Collector cycles that end while fn runs, counted by a finalizer that arms
-- the next one: after a full collection, as many as fn started.
local function cycles(fn)
  local finalized = 0
  local function arm() setmetatable({}, { __gc = function() finalized = finalized + 1; arm() end }) end
  settle()
  arm()
  fn()
  local n = finalized
  arm = function() end
  settle()
  return n
end

-- No cycle ran; the checked interpreter collects at every allocation by
-- itself, so there the count tells nothing.
local function none(count, what)
  if not T.checked_lua then T.eq(count, 0, what) end
end

T.case("a script whose heap is mostly its own data is not charged a collection by its reads", function()
  -- Once a first forced collection has measured the heap, handles that
  -- make a small part of it start none (with a full collection at every
  -- allocation the checked interpreter has none to count, in a long wait).
  if T.checked_lua then return end
  local doc = treedoc.Decode('{"m":[1]}')
  local own = string.rep("x", 20 * 1024 * 1024)
  settle()
  for _ = 1, 3 * 4096 do local _ = doc.m end
  none(cycles(function()
    for _ = 1, 3 * 4096 do local _ = doc.m end
  end), "cycles run by the reads")
  T.eq(#own, 20 * 1024 * 1024)
  -- Less of it, but still most of the heap: still none.
  own = string.rep("y", 8 * 1024 * 1024)
  none(cycles(function()
    for _ = 1, 3 * 4096 do local _ = doc.m end
  end), "cycles run by the reads after the script dropped some of its data")
  T.eq(#own, 8 * 1024 * 1024)
end)

T.case("a script holding many documents is not charged a collection for every batch of reads", function()
  -- The handles it holds make the heap; a forced collection, which costs
  -- about the heap, comes once the handles alive have doubled, not after
  -- every first batch of reads (a cost that grows with the square of the
  -- documents held). The collector's own pause is made long, so
  -- that only the module's collections run.
  if T.checked_lua then return end
  local doc = treedoc.Decode('{"m":[1]}')
  local held = {}
  for i = 1, 40000 do held[i] = doc.m end
  local pause = collectgarbage("setpause", 1000)
  local n = cycles(function()
    for _ = 1, 3 * 4096 do local _ = doc.m end
  end)
  collectgarbage("setpause", pause)
  -- Fewer reads than the handles held: one doubling at most.
  T.truthy(n <= 1, n .. " cycles run by the reads")
  T.eq(#held[40000], 1.0)
end)

T.case("the records a forced collection frees serve the reads after it; a script's collection frees them", function()
  -- The collector's own pause is made long (from a full collection on), so
  -- that only the module's collections run, one about every batch of reads.
  -- Each keeps the records of the handles it finalized for the next reads:
  -- the host blocks held stay about a batch, never falling to the few
  -- handles made since. The first release outside such a collection gives
  -- them back to the host.
  if T.checked_lua then return end
  local doc = treedoc.Decode('{"m":[1]}')
  local pause = collectgarbage("setpause", 10000)
  local before = live()
  local least = math.huge
  for i = 1, 5 * 4096 do
    local _ = doc.m
    if i > 3 * 4096 then least = math.min(least, emu.live_blocks() - before) end
  end
  collectgarbage("setpause", pause)
  T.truthy(least >= 2048, "host blocks held by the reads of the last two batches: at least " .. least)
  T.eq(live(), before)
end)

T.case("a new keeper's first handles leave the collector to itself", function()
  -- Handles from a keeper taken out of the registry and made again: fewer
  -- than a first batch start no collection of their own.
  local registry = debug.getregistry()
  local old = debug.getuservalue(treedoc.Decode("[]"))
  for k, v in pairs(registry) do
    if v == old then registry[k] = nil end
  end
  none(cycles(function()
    local doc = treedoc.Decode('{"m":[1]}')
    T.truthy(debug.getuservalue(doc) ~= old, "a new keeper")
    for _ = 1, 100 do local _ = doc.m end
  end))
end)

T.case("writes through a document another one shares drive the collector; other writes do not", function()
  -- A write through a handle whose storage a document took by assignment
  -- may copy its top level, which the collector is told about (in
  -- batches); a write through a handle that no document shares copies
  -- nothing and tells it nothing. A member read is such a handle too, but
  -- an empty one has nothing to copy. The loops allocate little or no Lua
  -- memory, so a finalizer runs only in a cycle the module started.
  local text = "[" .. string.rep("1,", 1999) .. "1]"
  local docs = {}
  for i = 1, 64 do docs[i] = treedoc.Decode(text) end
  local target = treedoc.Decode('{"m":null,"empty":[]}')
  none(cycles(function()
    for i = 1, 64 do
      docs[i][1] = i
      docs[i][2] = i
    end
  end), "cycles run by writes that copy nothing")
  T.truthy(cycles(function()
    for i = 1, 64 do
      target.m = docs[i]
      docs[i][1] = -i
    end
  end) > 0, "a cycle runs for writes that may copy")
  T.eq(tostring(target.m):sub(1, 7), "[64,64,", "the document keeps what it took")
  T.eq(docs[64][1], -64.0, "the write through the shared handle")
  T.truthy(cycles(function()
    for i = 1, 64 do
      local m = target.m
      m[1] = i
    end
  end) > 0, "a cycle runs for writes through member reads")
  none(cycles(function()
    for i = 1, 64 do
      local e = target.empty
      e[1] = i
    end
  end), "cycles run by writes through reads of an empty member")
  T.eq(tostring(target.empty), "[]")
  -- Fewer writes that may copy than a batch are told later, also when
  -- writes that copy nothing follow them.
  none(cycles(function()
    for i = 1, 8 do
      target.m = docs[i]
      docs[i][1] = i
    end
    for i = 1, 64 do docs[1][2] = i end
  end), "cycles run by fewer writes than a batch")
end)

T.case("the pacing follows the heap and the documents down after they shrink", function()
  -- The pacing compares with the heap and the handles of its last
  -- collection. A script that once held much data and many documents, and
  -- dropped them, must get the bound of the heap it has now: a loop of reads
  -- after that holds no more than the same loop before.
  local doc = treedoc.Decode('{"head":{"v":1},"m":[1,2,3],"tail":"x"}')
  local before = live()
  local function peak(reads)
    settle()
    local host = 0
    for i = 1, reads do
      local _ = doc.m
      if i % 500 == 0 then host = math.max(host, emu.live_blocks() - before) end
    end
    return host
  end
  local reads = T.scaled(200000)
  local first = peak(reads)
  do
    local ballast, held = {}, {}
    for i = 1, T.scaled(200000) do ballast[i] = { i } end
    for i = 1, T.scaled(400000) do held[i] = doc.m end
    T.truthy(#held[#held] == 3 and ballast[#ballast][1] == #ballast, "the large heap and the documents held")
  end
  local after = peak(reads)
  T.truthy(after <= 2 * first + 1000,
    string.format("host blocks held by %d reads: %d after a large heap, %d before it", reads, after, first))
  settle()
  T.eq(live(), before)
end)

T.case("a collector the script stopped stays stopped", function()
  local text = "[" .. string.rep('{"name":"member","values":[1,2,3]},', 2000) .. "0]"
  local before = live()
  local small = treedoc.Decode('{"m":[1]}')
  local per_doc = blocks_of_one(function() return treedoc.Decode(text) end)
  local per_read = blocks_of_one(function() return small.m end)
  -- Enough container reads for the handles' own pacing to want a collection.
  local reads = 3 * 4096
  settle()
  local start = emu.live_blocks()
  collectgarbage("stop")
  for _ = 1, 50 do treedoc.Decode(text) end
  for _ = 1, reads do local _ = small.m end
  local running = collectgarbage("isrunning")
  local held = emu.live_blocks() - start
  collectgarbage("restart")
  T.eq(running, false)
  T.eq(held, 50 * per_doc + reads * per_read, "host blocks of the documents and the reads, none collected")
  small = nil
  T.eq(live(), before)
end)

T.case("a finalizer's error inside the pacing collection leaves no records held", function()
  -- The records the pacing collection releases wait for the reads after
  -- it; a finalizer that raises ends that collection early, and the next
  -- release outside such a collection must still give every record back.
  local doc = treedoc.Decode('{"m":[1,2,3]}')
  local before = live()
  -- Only the pacing collects while the loop runs (the pause holds from the
  -- cycle after the one running).
  local pause = collectgarbage("setpause", 100000)
  collectgarbage()
  -- A finalizer that raises when it runs inside a read, and else makes
  -- another of itself until one has raised.
  local armed, raised, fired = false, nil, false
  local function bomb()
    setmetatable({}, { __gc = function()
      if armed then
        fired = true
        error("finalizer failed")
      end
      if not fired then bomb() end
    end })
  end
  local function read()
    armed = true
    local m = doc.m
    armed = false
    return m
  end
  bomb()
  for _ = 1, 100000 do
    local ok, err = pcall(read)
    armed = false
    if not ok then raised = err; break end
  end
  collectgarbage("setpause", pause)
  T.truthy(raised and raised:find("finalizer failed", 1, true), "the read raised the finalizer's error")
  local m = doc.m
  T.eq(#m, 3.0)
  getmetatable(m).__gc(m)
  T.eq(emu.live_blocks(), before, "host blocks after a release by hand")
  do local _ = doc.m end
  T.eq(live(), before, "host blocks after the script's collection")
end)

T.case("a document assigned as a member is shared, its text not written to measure its depth", function()
  -- A decoded document is at most half its text deep, a member read one
  -- level less than its document: for these no measuring is needed, which
  -- would write the whole text out.
  live()
  local list = "[" .. string.rep("1,", 700) .. "1]"
  local wide = "[" .. list .. "," .. list .. "]"
  local sources = {
    { "a decoded list of " .. #list .. " bytes", function() return treedoc.Decode(list) end },
    { "a member of a decoded list of " .. #wide .. " bytes", function() return treedoc.Decode(wide)[1] end },
  }
  for _, src in ipairs(sources) do
    local value = src[2]()
    local doc = treedoc.Decode("{}")
    local before = emu.allocated_bytes()
    doc.m = value
    local made = emu.allocated_bytes() - before
    T.truthy(made < #list / 2, src[1] .. ": " .. made .. " bytes allocated")
    T.eq(tostring(doc), '{"m":' .. list .. "}", src[1])
  end
end)

-- Each operation runs with the n-th host allocation failing, for n = 1, 2, ...
-- until it gets through without meeting the failure.
local fixture = treedoc.Decode('{"a":[1,2,{"b":"text"}],"s":"value","n":2.5}')
local operations = {
  { "Decode", function() return treedoc.Decode('{"a":[1,2,{"b":"text"}],"c":"d"}') end },
  { "Encode", function() return treedoc.Encode({ 1, "two", { x = { 3.5 } }, y = "z", h = fixture }) end },
  { "tostring", function() return tostring(fixture) end },
  { "index", function()
      -- What gets through reads the members as they are.
      local a, s, n = fixture.a, fixture.s, fixture.n
      T.eq(tostring(a) .. " " .. s .. " " .. n, '[1,2,{"b":"text"}] value 2.5')
    end },
  { "assign", function()
      local d = treedoc.Decode('{"k":1,"m":[1]}')
      d.k = { 1, { 2, key = "v" } }
      d.n = "text"
      d.m[2] = 2
      d.self = d
      d.m = fixture
      return d
    end },
}

-- Runs fn with the n-th host allocation failing: true when it got through,
-- and what it made is garbage once this returns.
local function completes(fn, n)
  emu.fail_allocation(n)
  local ok, err = pcall(fn)
  emu.fail_allocation(0)
  if not ok then T.truthy(tostring(err):find("not enough memory", 1, true), "error: " .. tostring(err)) end
  return ok
end

for _, op in ipairs(operations) do
  T.case("failed host allocations in " .. op[1] .. " raise and leak nothing", function()
    local before = live()
    for n = 1, 10000 do
      local ok = completes(op[2], n)
      T.eq(live(), before, "blocks after failing allocation " .. n)
      if ok then
        T.truthy(n > 1, "the operation allocates")
        return
      end
    end
    error("never completed")
  end)
end

-- A failed assignment changes nothing: each write runs on a fresh document
-- with the n-th host allocation failing until it gets through, and after
-- every failure the document's text is what it was. The first named write
-- into an empty array turns it into an object; that too must wait until the
-- write cannot fail any more.
T.case("a failed host allocation in an assignment leaves the document as it was", function()
  live()
  local value = treedoc.Decode('{"q":[1,2]}')
  local writes = {
    { "[]", "a named scalar", function(d) d.name = "value" end },
    { "[]", "a named table", function(d) d.name = { 1, 2 } end },
    { "[]", "a named document", function(d) d.name = value end },
    { "[]", "a number key past the end", function(d) d[3] = "x" end },
    { "[]", "the first element", function(d) d[1] = "x" end },
    { "[1]", "an appended table", function(d) d[2] = { a = 1 } end },
    { "[1]", "an element with a zero byte", function(d) d[1] = "a\0b" end },
    { '{"a":1}', "a new 64-bit integer", function(d) d.b = 2 ^ 40 end },
    { '{"a":1}', "a replacing document", function(d) d.a = value end },
    { '{"a":1}', "the document into itself", function(d) d.a = d end },
    { '{"a":[1,2]}', "a member read, appended to, stored back", function(d)
        local a = d.a
        a[3] = 3
        d.a = a
      end },
  }
  for _, w in ipairs(writes) do
    local done = false
    for n = 1, 1000 do
      local doc = treedoc.Decode(w[1])
      done = completes(function() w[3](doc) end, n)
      if done then break end
      T.eq(tostring(doc), w[1], w[2] .. ", host allocation " .. n .. " failing")
    end
    T.truthy(done, w[2] .. " completes")
  end
end)

T.finish()
