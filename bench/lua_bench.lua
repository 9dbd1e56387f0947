-- Lua-level benchmark: treedoc against lua-cjson and dkjson on the corpus
-- and two generated files (decode, write, encode, read, decode + read,
-- memory), round-trip number fidelity, the cost of member reads by name and
-- of container members, member reads against their floors (bench_floor: C
-- __index functions, and the host contract's operations in C++), the memory
-- a loop of container reads holds, small messages (decode, decode + read,
-- Encode + tostring), the memory of kept small documents, and growing an
-- array member the way the docs teach.
--
--   lua5.3 bench/lua_bench.lua [--quick] [file ...]
--
-- Default: every file of the corpus and the generated ones; named files
-- alone otherwise ("generated" names the generated ones).
--
-- LUA_CPATH must reach the build's Scripts/ (treedoc, bench_probe,
-- bench_floor) and Debian's cjson; run.sh sets it. --quick runs every
-- measurement once. The script runs itself with --read-loop-memory for each
-- memory loop.

local treedoc = require "treedoc"
local probe = require "bench_probe"
local cjson = require "cjson"
local dkjson = require "dkjson"
local floors = require "bench_floor"

local quick = false
local wanted = {}
for _, a in ipairs(arg) do
  if a == "--quick" then quick = true else wanted[#wanted + 1] = a end
end

local ROUNDS = quick and 1 or 7
local ROUND_SECONDS = quick and 0 or 0.3

local script_dir = (arg[0]:match("^(.*)/[^/]*$") or ".")
local corpus = os.getenv("KES_CORPUS_DIR") or (script_dir .. "/../../shared/corpus")

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("a")
  f:close()
  return s
end

-- The files named on the command line, else every .json file of the corpus.
local function corpus_files()
  if #wanted > 0 and not (#wanted == 1 and wanted[1] == "all") then return wanted end
  local list = {}
  local p = io.popen('ls "' .. corpus .. '" 2>/dev/null')
  for name in p:lines() do
    if name:match("%.json$") then list[#list + 1] = name end
  end
  p:close()
  table.sort(list)
  return list
end

-- The files the speed goals are set on; the others are measured alike.
local GOAL_FILES = { ["twitter.json"] = true, ["citm_catalog.json"] = true, ["canada.json"] = true }

-- Timing ------------------------------------------------------------------

-- Seconds per call of fn: a batch of calls long enough for ROUND_SECONDS,
-- closed by a full collection so each library pays for freeing what it made.
-- With each_call, a full collection follows every call, inside the timing:
-- for the read loops (10,000 reads a call) that make userdata with a
-- finalizer. Lua 5.3 frees such an object a cycle after finalizing it and
-- paces the next cycle by a heap that still holds it, so between full
-- collections they pile up: 10 million reads of bench_floor's handle_gc
-- held 360 MiB of Lua heap at the end, and the time per read grew with the
-- batch (90 ns a read with a collection per 10,000 reads, 170-240 ns for
-- batches of 10^5 to 10^7 reads, 489 ns in one earlier run of the whole
-- benchmark). treedoc bounds that pile-up itself (docs/design.md), so
-- without the collection its reads were set against a floor that paid for
-- the pile-up and they did not.
local function batch(fn, n, each_call)
  collectgarbage("collect")
  local t0 = os.clock()
  if each_call then
    for _ = 1, n do fn() collectgarbage("collect") end
  else
    for _ = 1, n do fn() end
  end
  collectgarbage("collect")
  return (os.clock() - t0) / n
end

-- The calls a round of fn makes, and the time of one call. One call's time
-- holds the two full collections around it (tens of microseconds, more than
-- a small message's call), so the count comes from batches grown fourfold
-- until one lasts a tenth of a round: a round then lasts ROUND_SECONDS.
local function calibrate(fn, each_call)
  local once = batch(fn, 1, each_call)
  if ROUND_SECONDS == 0 then return 1, once end
  local n, per_call = 1, once
  while per_call * n < ROUND_SECONDS / 10 do
    n = n * 4
    per_call = batch(fn, n, each_call)
  end
  return math.max(1, math.ceil(ROUND_SECONDS / math.max(per_call, 1e-9))), once
end

-- The least of the samples: on a shared machine other work only ever adds
-- time to a round, so the fastest round is the nearest to the call's own
-- cost (each round still pays for its closing collection).
local function least(list)
  local best = math.huge
  for _, v in ipairs(list) do
    if v < best then best = v end
  end
  return best
end

-- The least seconds per call of the rounds for each entry of fns (name -> function), the
-- libraries taking turns within every round and the starting one rotating.
local function compare(fns, order, each_call)
  local counts, samples = {}, {}
  for _, name in ipairs(order) do
    if fns[name] then
      local n, once = calibrate(fns[name], each_call)
      counts[name], samples[name] = n, { once }
      if ROUNDS > 1 then samples[name] = {} end
    end
  end
  for round = 1, (ROUNDS > 1 and ROUNDS or 0) do
    for k = 0, #order - 1 do
      local name = order[(round + k - 1) % #order + 1]
      if fns[name] then
        local s = samples[name]
        s[#s + 1] = batch(fns[name], counts[name], each_call)
      end
    end
  end
  local result = {}
  for name, s in pairs(samples) do result[name] = least(s) end
  return result
end

-- Walking a document -------------------------------------------------------

-- The read plan of cjson's decoded table, built without recursion: its
-- containers numbered from 1 (the root), each with the keys of its members
-- in the order pairs() gives them (an array: 1..n), and per member the
-- number of the container it is (0: not a container). Flat arrays, so the
-- plan adds little for the collector to traverse in either walk.
local function plan_of(root)
  if type(root) ~= "table" then return nil end
  local keys, child, start, count = {}, {}, {}, {}
  local queue, last, m = { root }, 1, 0
  local function member(k, v)
    m = m + 1
    keys[m] = k
    if type(v) == "table" then
      last = last + 1
      queue[last], child[m] = v, last
    else
      child[m] = 0
    end
  end
  local id = 1
  while id <= last do
    local t = queue[id]
    queue[id] = false
    start[id] = m
    local n = #t
    if n > 0 then
      for i = 1, n do member(i, t[i]) end
    else
      for k, v in pairs(t) do member(k, v) end
    end
    count[id] = m - start[id]
    id = id + 1
  end
  return { keys = keys, child = child, start = start, count = count }
end

-- Reads every member the plan names, once, from root (a handle or a table):
-- each container through the value its read gave, from an explicit stack,
-- so that a deep document needs no deep recursion.
local function walk(root, plan)
  local keys, child, start, count = plan.keys, plan.child, plan.start, plan.count
  local values, ids, top = { root }, { 1 }, 1
  while top > 0 do
    local x, id = values[top], ids[top]
    values[top] = nil
    top = top - 1
    local base = start[id]
    for j = base + 1, base + count[id] do
      local v = x[keys[j]]
      local c = child[j]
      if c ~= 0 then
        top = top + 1
        values[top], ids[top] = v, c
      end
    end
  end
end

-- Fidelity -------------------------------------------------------------------

-- Number tokens of a JSON text, outside strings, in document order.
local function number_tokens(text)
  local list, pos, len = {}, 1, #text
  while pos <= len do
    local a = text:find('[-0-9"]', pos)
    if not a then break end
    if text:byte(a) == 34 then
      -- skip the string: to the next quote not escaped by an odd run of '\'
      local p = a + 1
      while true do
        local q = text:find('["\\]', p)
        if not q then pos = len + 1 break end
        if text:byte(q) == 92 then
          p = q + 2
        else
          pos = q + 1
          break
        end
      end
    else
      local _, b = text:find("^-?%d+%.?%d*[eE]?[-+]?%d*", a)
      list[#list + 1] = text:sub(a, b)
      pos = b + 1
    end
  end
  return list
end

-- Multiset keys: by value alone (1 and 1.0 agree) and by value and kind.
local function value_key(tok)
  local v = tonumber(tok)
  if math.type(v) == "float" then
    local i = math.tointeger(v)
    if i and v == v and math.abs(v) < 2^63 then return "i" .. i end
    return string.format("f%.17g", v)
  end
  return "i" .. v
end

local function kind_key(tok)
  local v = tonumber(tok)
  if math.type(v) == "float" then return string.format("f%.17g", v) end
  return "i" .. v
end

-- Numbers of the original that the round trip did not give back (members
-- may come back in another order, so the tokens are compared as multisets).
local function changed(orig, back, keyf)
  local have = {}
  for _, t in ipairs(back) do
    local k = keyf(t)
    have[k] = (have[k] or 0) + 1
  end
  local lost = 0
  for _, t in ipairs(orig) do
    local k = keyf(t)
    local c = have[k]
    if c and c > 0 then have[k] = c - 1 else lost = lost + 1 end
  end
  return lost
end

-- Output ---------------------------------------------------------------------

local function mbs(size, seconds)
  if not seconds then return "-" end
  return string.format("%.1f", size / 1e6 / seconds)
end

local function ratio(a, b)
  if not a or not b then return "-" end
  return string.format("%.2fx", a / b)
end

local function kib(bytes)
  if not bytes then return "-" end
  return string.format("%.0f KiB", bytes / 1024)
end

local goals = {}
local function goal(text, met) goals[#goals + 1] = { text, met } end

-- The least treedoc/cjson speed ratio wanted of an operation on a file, or
-- nil: decode and write on the goal files; encode and decode + read on
-- every file.
local function speed_goal(op, file)
  local on_goal_file = GOAL_FILES[file]
  if op == "decode" or op == "write" then return on_goal_file and 5 or nil end
  if op == "encode" then return 1.3 end
  if op == "decode + read" then return 1.2 end
  return nil
end

-- Floors ----------------------------------------------------------------------

-- Where a speed or memory goal is not met, the least that any module on the
-- host contract must do for that row, measured in the same run: the row
-- says whether the goal lies above that floor (within reach) or below it.

-- The verdict for a goal that is not met: `floor` and the goal's `target`
-- (the most time or memory that meets it) in the unit `fmt` prints.
local function floor_verdict(floor, target, fmt)
  return string.format("floor %s already %s the goal's %s", fmt(floor), floor > target and "above" or "below",
                       fmt(target))
end

-- The same for a decode + read, which has two floors: the sum of its parts
-- (read_all_floor) and the least module's walk in situ (bench_floor's
-- reader). Either one is a least any module must take; the larger one
-- decides.
local function read_verdict(parts, module, target, fmt)
  local floor = math.max(parts, module)
  return string.format("floors %s (parts) and %s (least module); %s already %s the goal's %s", fmt(parts),
                       fmt(module), fmt(floor), floor > target and "above" or "below", fmt(target))
end

local function ns(seconds) return string.format("%.0f ns", seconds * 1e9) end
local function ms(seconds) return string.format("%.2f ms", seconds * 1e3) end

-- The least a decode of text followed by a sequence of member reads does:
-- a call to time beside the others, the floor of the decode and, per read,
-- the floor of its Lua call (bench_floor's checked floor for a value, a new
-- userdata with __gc for a container), and the same reads' contract
-- operations timed in C++ (bench_floor.read_ops: child, to_text parsed or
-- unescaped, a host record holding a copy per container), to be added.
-- `steps` lists the reads: parent, name and child arrays (see read_ops).
local function read_all_floor(text, steps)
  local scalars, containers = 0, 0
  for _, c in ipairs(steps.child) do
    if c ~= 0 then containers = containers + 1 else scalars = scalars + 1 end
  end
  local checked, handle = floors.checked(), floors.handle_gc()
  local call = function()
    local _ = floors.decode(text)
    for _ = 1, scalars do _ = checked.num end
    for _ = 1, containers do _ = handle.obj end
  end
  local function ops()
    local walks = quick and 1 or 50
    local samples = {}
    for i = 1, (quick and 1 or ROUNDS) do
      samples[i] = floors.read_ops(text, steps.parent, steps.name, steps.child, walks)
    end
    return least(samples)
  end
  return call, ops
end

-- The reads of a walk of the plan, in the form read_all_floor takes: each
-- container's members after it.
local function plan_steps(plan)
  local parent, name, child = {}, {}, {}
  for id = 1, #plan.start do
    local base = plan.start[id]
    for j = base + 1, base + plan.count[id] do
      parent[j], name[j], child[j] = id, tostring(plan.keys[j]), plan.child[j]
    end
  end
  return { parent = parent, name = name, child = child }
end

-- The reads `read` makes of a decoded message (recorded on a stand-in for
-- cjson's table), in the same form.
local function read_steps(read, tab)
  local parent, name, child = {}, {}, {}
  local containers = 1
  local function recorded(t, id)
    return setmetatable({}, {
      __index = function(_, k)
        local v = t[k]
        local j = #parent + 1
        parent[j], name[j], child[j] = id, tostring(k), 0
        if type(v) == "table" then
          containers = containers + 1
          child[j] = containers
          return recorded(v, containers)
        end
        return v
      end,
      __len = function() return #t end,
    })
  end
  read(recorded(tab, 1))
  return { parent = parent, name = name, child = child }
end

-- The corpus ----------------------------------------------------------------

local LIBS = { "treedoc", "cjson", "dkjson" }

local function decoded(text)
  local doc, err = treedoc.Decode(text)
  if err then error("treedoc.Decode failed: " .. tostring(err)) end
  return doc
end

-- The rows of one text; without_dkjson leaves dkjson out (its speed makes
-- a 20 MB text take minutes).
local function bench_text(label, text, without_dkjson)
  local size = #text
  local rows = {}
  local libs = without_dkjson and { "treedoc", "cjson" } or LIBS
  local dk = not without_dkjson

  -- decode
  local t = compare({
    treedoc = function() decoded(text) end,
    cjson = function() cjson.decode(text) end,
    dkjson = dk and function() dkjson.decode(text) end or nil,
    floor = function() floors.decode(text) end,
  }, { "treedoc", "cjson", "dkjson", "floor" })
  rows[#rows + 1] = { "decode", t.treedoc, t.cjson, t.dkjson }
  -- the floors of the rows with a goal on every file (seconds)
  local floor_of = { decode = t.floor }
  local module_of = {}  -- the least module's walk (read_verdict)

  local doc = decoded(text)
  local tab = cjson.decode(text)
  local dtab = dk and dkjson.decode(text) or nil

  -- write: each library writes the document it decoded
  t = compare({
    treedoc = function() return tostring(doc) end,
    cjson = function() return cjson.encode(tab) end,
    dkjson = dk and function() return dkjson.encode(dtab) end or nil,
  }, libs)
  rows[#rows + 1] = { "write", t.treedoc, t.cjson, t.dkjson }

  -- encode: the same Lua table (cjson's) through both; its floor is a walk
  -- of the table that reads every entry and copies its strings' bytes, then
  -- a document of the table's text, its to_text pushed and released
  local encoded = cjson.encode(tab)
  t = compare({
    treedoc = function() return tostring(treedoc.Encode(tab)) end,
    cjson = function() return cjson.encode(tab) end,
    floor = function() floors.walk(tab) return floors.encode(encoded) end,
  }, { "treedoc", "cjson", "floor" })
  rows[#rows + 1] = { "encode", t.treedoc, t.cjson, nil }
  floor_of.encode = t.floor
  encoded = nil  -- luacheck: ignore 311 (let the collector have it)

  -- read: every member, through the handle and through cjson's table; then
  -- decode + read: the text decoded and every value of it read, the one
  -- plan (from cjson's table) driving both walks
  local plan = plan_of(tab)
  if plan then
    t = compare({
      treedoc = function() walk(doc, plan) end,
      cjson = function() walk(tab, plan) end,
    }, LIBS)
    rows[#rows + 1] = { "read", t.treedoc, t.cjson, nil }
    local floor_call, floor_ops = read_all_floor(text, plan_steps(plan))
    t = compare({
      floor = floor_call,
      module = function() walk(floors.reader(text), plan) end,
      treedoc = function() walk(decoded(text), plan) end,
      cjson = function() walk(cjson.decode(text), plan) end,
    }, { "treedoc", "cjson", "floor", "module" })
    rows[#rows + 1] = { "decode + read", t.treedoc, t.cjson, nil }
    floor_of["decode + read"] = t.floor + floor_ops()
    module_of["decode + read"] = t.module
  end
  plan = nil

  -- memory held by a decoded document: Lua heap growth plus host bytes
  -- (only treedoc takes host memory), each measured after a full collection
  doc, tab, dtab = nil, nil, nil
  local function held_bytes(make)
    collectgarbage("collect")
    local lua0, host0 = collectgarbage("count"), probe.live_bytes()
    local value = make()
    collectgarbage("collect")
    local bytes = (collectgarbage("count") - lua0) * 1024 + (probe.live_bytes() - host0)
    -- value is garbage once this returns; the next measurement collects it.
    assert(value ~= nil, "nothing made")
    return bytes
  end
  local mem_treedoc = held_bytes(function() return decoded(text) end)
  local mem_cjson = held_bytes(function() return cjson.decode(text) end)
  local mem_dkjson = dk and held_bytes(function() return dkjson.decode(text) end) or nil

  -- fidelity: numbers a decode/encode round trip changes
  local orig = number_tokens(text)
  local backs = {
    treedoc = number_tokens(tostring(decoded(text))),
    cjson = number_tokens(cjson.encode((cjson.decode(text)))),
    dkjson = dk and number_tokens(dkjson.encode((dkjson.decode(text)))) or nil,
  }
  local fid = { total = #orig }
  for _, lib in ipairs(libs) do
    fid[lib] = {
      value = changed(orig, backs[lib], value_key),
      kind = changed(orig, backs[lib], kind_key),
      count = #backs[lib],
    }
  end
  collectgarbage("collect")

  return { name = label, size = size, rows = rows, floors = floor_of, modules = module_of,
           mem = { mem_treedoc, mem_cjson, mem_dkjson }, fid = fid }
end

local function bench_file(name)
  local path = name:find("/") and name or (corpus .. "/" .. name)
  local text = read_file(path)
  if not text then
    print(string.format("skip %s: not found (corpus at %s)", name, corpus))
    return nil
  end
  return bench_text(name:match("[^/]*$"), text)
end

-- Generated files ------------------------------------------------------------

-- A deterministic stream of integers in [0, n) (a linear congruential
-- generator), so that every run makes the same texts.
local function numbers_from(seed)
  local state = seed
  return function(n)
    state = (state * 1103515245 + 12345) % 2147483648
    return state % n
  end
end

local WORDS = { "fast", "json", "parser", "tool", "lua", "script", "bar", "click", "event", "queue",
                "async", "render", "widget", "theme", "color", "stream", "cache", "index", "table", "node" }

local function words(rand, count)
  local w = {}
  for i = 1, count do w[i] = WORDS[rand(#WORDS) + 1] end
  return table.concat(w, " ")
end

local function date(rand)
  return string.format("20%02d-%02d-%02dT%02d:%02d:%02dZ", 15 + rand(10), 1 + rand(12), 1 + rand(28),
                       rand(24), rand(60), rand(60))
end

-- A package index of about 500 KB: an object of `count` objects keyed by
-- name, each string-heavy (URLs, descriptions, dates) with small arrays.
local function package_index(count)
  local rand = numbers_from(16)
  local parts = {}
  for i = 1, count do
    local name = string.format("%s-%s-%d", WORDS[rand(#WORDS) + 1], WORDS[rand(#WORDS) + 1], i)
    local tags = {}
    for j = 1, 1 + rand(4) do tags[j] = '"' .. WORDS[rand(#WORDS) + 1] .. '"' end
    parts[i] = string.format(
      '"%s":{"name":"%s","version":"%d.%d.%d","description":"%s","homepage":"https://example.org/%s",' ..
      '"repository":"https://git.example.org/%s/%s.git","bugs":"https://git.example.org/%s/%s/issues",' ..
      '"license":"MIT","published":"%s","updated":"%s",' ..
      '"keywords":[%s],"downloads":%d,"maintainers":["%s"]}',
      name, name, rand(5), rand(20), rand(50), words(rand, 8 + rand(10)), name, WORDS[rand(#WORDS) + 1], name,
      WORDS[rand(#WORDS) + 1], name, date(rand), date(rand), table.concat(tags, ","), rand(1000000),
      WORDS[rand(#WORDS) + 1])
  end
  return "{" .. table.concat(parts, ",") .. "}"
end

-- An array of small records, about `bytes` bytes of text.
local function small_records(bytes)
  local rand = numbers_from(20)
  local parts, len, n = {}, 2, 0
  while len < bytes do
    n = n + 1
    parts[n] = string.format('{"id":%d,"user":"u%d","kind":"%s","value":%d.%02d,"ok":%s,"ts":%d}',
      n, rand(100000), WORDS[rand(#WORDS) + 1], rand(1000), rand(100), rand(2) == 0 and "true" or "false",
      1700000000 + n)
    len = len + #parts[n] + 1
  end
  return "[" .. table.concat(parts, ",") .. "]"
end

-- Member reads by name, and container members --------------------------------

local function object_text(count, value)
  local parts = {}
  for i = 1, count do parts[i] = string.format('"k%d":%s', i, value(i)) end
  return "{" .. table.concat(parts, ",") .. "}"
end

-- A function reading each of names reps times (after one warm-up read of
-- each), and the number of reads it makes.
local function read_cost(doc, names, reps)
  for _, k in ipairs(names) do local _ = doc[k] end
  local count = #names
  return function()
    for _ = 1, reps do
      for j = 1, count do local _ = doc[names[j]] end
    end
  end, reps * count
end

local function bench_members()
  local out = {}
  local small = decoded(object_text(100, function(i) return tostring(i) end))
  local large = decoded(object_text(100000, function(i) return tostring(i) end))
  local small_names, large_names = {}, {}
  for j = 1, 100 do
    small_names[j] = "k" .. j
    large_names[j] = "k" .. (j * 1000 - 7)
  end
  local reps = quick and 1 or 200
  local f_small, n_small = read_cost(small, small_names, reps)
  local f_large, n_large = read_cost(large, large_names, reps)
  local t = compare({ small = f_small, large = f_large }, { "small", "large" })
  out.by_name = { t.small / n_small, t.large / n_large }

  -- a 1 MB and a 1 KB array member of one document
  local function array_of(bytes)
    local parts, n = {}, 0
    local len = 0
    while len < bytes do
      n = n + 1
      parts[n] = tostring(100000 + n)
      len = len + #parts[n] + 1
    end
    return "[" .. table.concat(parts, ",") .. "]"
  end
  local big_text, small_text = array_of(1000000), array_of(1000)
  local doc = decoded('{"big":' .. big_text .. ',"small":' .. small_text .. '}')
  local creps = quick and 1 or 2000
  t = compare({
    big = function() for _ = 1, creps do local _ = doc.big end end,
    small = function() for _ = 1, creps do local _ = doc.small end end,
  }, { "small", "big" })
  out.container = { t.big / creps, t.small / creps, #big_text, #small_text }
  return out
end

-- Member reads against their floor -------------------------------------------

-- A function reading obj[key] ten times in each of reps rounds (after one
-- warm-up read), from locals, so that little but the reads is timed; each
-- read goes to the placeholder local _.
local function reads_of(obj, key, reps)
  local _ = obj[key]
  return function()
    local o, k = obj, key
    for _ = 1, reps do
      local _ = o[k] _ = o[k] _ = o[k] _ = o[k] _ = o[k]
      _ = o[k] _ = o[k] _ = o[k] _ = o[k] _ = o[k]
    end
  end
end

local MEMBERS = '"num":12.5,"str":"abcdef","obj":{"a":1,"b":"x","c":[1,2]},"flag":true'

-- Seconds per read: of the floor module's userdata, and of treedoc members in
-- a small document and (the same members) in one of 10,000 more members.
-- MEMBERS after 10,000 small objects, and its member count.
local function large_document()
  local parts = {}
  for i = 1, 10000 do parts[i] = string.format('"k%d":{"a":%d,"b":"x","c":[%d,%d]}', i, i, i, i) end
  return decoded("{" .. table.concat(parts, ",") .. "," .. MEMBERS .. "}"), #parts + 4
end

local function bench_floor()
  local floor = require "bench_floor"
  local small = decoded("{" .. MEMBERS .. "}")
  local large, large_members = large_document()
  local reps = quick and 1 or 1000
  local text = "{" .. MEMBERS .. "}"
  local cases = {
    floor_number = reads_of(floor.number(), "num", reps),
    floor_checked = reads_of(floor.checked(), "num", reps),
    floor_string = reads_of(floor.string(), "str", reps),
    floor_handle = reads_of(floor.handle(), "obj", reps),
    floor_handle_gc = reads_of(floor.handle_gc(), "obj", reps),
    contract_number = reads_of(floor.contract_number(text), "num", reps),
    contract_string = reads_of(floor.contract_string(text), "str", reps),
    module_container = reads_of(floor.reader(text), "obj", reps),
    number = reads_of(small, "num", reps),
    string = reads_of(small, "str", reps),
    container = reads_of(small, "obj", reps),
    container_large = reads_of(large, "obj", reps),
  }
  local order = { "floor_number", "number", "string", "container", "container_large",
                  "floor_checked", "floor_string", "floor_handle", "floor_handle_gc",
                  "contract_number", "contract_string", "module_container" }
  -- a full collection after every 10,000 reads, inside the timing (batch)
  -- the collection's own cost at rest (an empty call), taken off every read
  cases.collection = function() end
  order[#order + 1] = "collection"
  local t = compare(cases, order, true)
  local per = {}
  local rest = t.collection
  for name, seconds in pairs(t) do per[name] = (seconds - rest) / (reps * 10) end
  per.collection = rest / (reps * 10)
  cases.collection = nil
  -- the harness as it was: a full collection only at the ends of a batch of
  -- hundreds of thousands of reads, for the finalizer floor and treedoc's
  -- container read, to show what the pile-up costs each
  t = compare({ floor_handle_gc = cases.floor_handle_gc, container = cases.container },
              { "floor_handle_gc", "container" })
  per.piled_floor_handle_gc = t.floor_handle_gc / (reps * 10)
  per.piled_container = t.container / (reps * 10)
  -- the contract operations alone, in a C++ loop
  local n = quick and 1000 or 1000000
  local keys = { number = "num", string = "str", container = "obj" }
  for _, kind in ipairs({ "number", "string", "container" }) do
    local samples = {}
    for i = 1, ROUNDS do samples[i] = floor.ops(text, keys[kind], kind, n) end
    per["ops_" .. kind] = least(samples)
  end
  -- the least a container read through the contract costs: the new userdata
  -- with __gc, and child with a host record holding the member's copy
  per.contract_container = per.floor_handle_gc + per.ops_container
  -- the least a number or string read costs on the contract: a Lua call of
  -- an __index that checks its handle and pushes its result, and the
  -- contract operations. Two measurements of it, the less taken: the checked
  -- contract __index, and the checked floor plus the operations in C++
  per.least_number = math.min(per.contract_number, per.floor_checked + per.ops_number)
  per.least_string = math.min(per.contract_string, per.floor_checked + per.ops_string)
  return per, large_members
end

-- Small messages --------------------------------------------------------------

-- The texts a script handles one at a time, with the reads a script makes of
-- each (the same function reads cjson's table and treedoc's handle) and the
-- least treedoc/cjson ratio wanted of decode, decode + read and Encode +
-- tostring (nil: no goal).
local function event_text(items)
  local rand = numbers_from(7)
  local list = {}
  for i = 1, items do
    list[i] = string.format('{"sku":"SKU-%05d","name":"%s","qty":%d,"price":%d.%02d,"tags":["%s","%s"]}',
      rand(100000), words(rand, 3), 1 + rand(9), rand(500), rand(100), WORDS[rand(#WORDS) + 1],
      WORDS[rand(#WORDS) + 1])
  end
  return string.format('{"type":"order","id":"ord-%d","user":{"id":4821,"name":"mira","email":"mira@example.org",' ..
    '"address":{"city":"Lyon","zip":"69001","country":"FR"}},"items":[%s],"total":%d.%02d,' ..
    '"meta":{"trace":"t-%08x","source":"web","received":"%s"}}',
    rand(1000000), table.concat(list, ","), rand(10000), rand(100), rand(2147483647), date(rand))
end

local function read_event(d)
  local u, items, meta = d.user, d.items, d.meta
  local first = items[1]
  return d.type, d.id, u.name, u.address.city, first.sku, first.price, items[#items].qty, d.total, meta.trace
end

local function small_messages()
  local list = {
    { label = "object, `{\"ok\":true}`", text = '{"ok":true}',
      read = function(d) return d.ok end, goals = { 1.0, nil, 0.5 } },
    { label = "array of 10 integers", text = "[1,2,3,4,5,6,7,8,9,10]",
      read = function(d) return d[1], d[5], d[10] end, goals = {} },
    { label = "presence event (one nested object)",
      text = '{"type":"presence","user":{"id":4821,"name":"mira","status":"away"},"ts":1712345}',
      read = function(d) local u = d.user return d.type, u.id, u.status, d.ts end, goals = { 1.5, 1.2, 1.0 } },
    { label = "chat message (nested object + array)",
      text = '{"type":"message","channel":"general","from":{"id":4821,"name":"mira"},"text":"see you at ten",' ..
             '"tags":["team","daily"],"ts":1712345}',
      read = function(d) local f = d.from return d.type, d.channel, f.id, f.name, d.text, d.tags[1], d.ts end,
      goals = { 1.5, 1.2, 1.0 } },
  }
  for _, items in ipairs({ 8, 40 }) do
    local text = event_text(items)
    list[#list + 1] = { label = "order event (nested objects, an array of objects)", text = text,
                        read = read_event, goals = { 1.5, 1.2, 1.0 } }
  end
  return list
end

-- Per message: seconds per call of decode, decode + read and Encode +
-- tostring, for treedoc and cjson, each call timed in batches of many calls
-- (a round lasts ROUND_SECONDS: hundreds of thousands of calls), and the
-- floor of each (see read_all_floor, and the encode row of bench_text).
local function bench_small()
  local out = {}
  for _, m in ipairs(small_messages()) do
    local text, read = m.text, m.read
    local tab = cjson.decode(text)
    assert(select("#", read(decoded(text))) == select("#", read(tab)))
    assert(select(select("#", read(tab)), read(floors.reader(text))) == select(select("#", read(tab)), read(tab)))
    local r = { message = m }
    local floor_call, floor_ops = read_all_floor(text, read_steps(read, tab))
    r.decode = compare({
      treedoc = function() return decoded(text) end,
      cjson = function() return cjson.decode(text) end,
      floor = function() return floors.decode(text) end,
    }, { "treedoc", "cjson", "floor" })
    r.read = compare({
      treedoc = function() return read(decoded(text)) end,
      cjson = function() return read(cjson.decode(text)) end,
      floor = floor_call,
      module = function() return read(floors.reader(text)) end,
    }, { "treedoc", "cjson", "floor", "module" })
    r.read.floor = r.read.floor + floor_ops()
    local encoded = cjson.encode(tab)
    r.encode = compare({
      treedoc = function() return tostring(treedoc.Encode(tab)) end,
      cjson = function() return cjson.encode(tab) end,
      floor = function() floors.walk(tab) return floors.encode(encoded) end,
    }, { "treedoc", "cjson", "floor" })
    out[#out + 1] = r
  end
  return out
end

-- Memory of kept small documents: `count` of them held at once, Lua heap
-- growth plus host live bytes after a full collection, per document.
local function kept_bytes(make, count)
  local keep = {}
  for i = 1, count do keep[i] = false end
  collectgarbage("collect")
  local lua0, host0 = collectgarbage("count"), probe.live_bytes()
  for i = 1, count do keep[i] = make() end
  collectgarbage("collect")
  local bytes = (collectgarbage("count") - lua0) * 1024 + (probe.live_bytes() - host0)
  assert(keep[count], "nothing made")
  keep = nil  -- luacheck: ignore 311 (let the collector have it)
  collectgarbage("collect")
  return bytes / count
end

local KEPT = 10000

local function bench_kept()
  local out = {}
  for i, m in ipairs(small_messages()) do
    if i > 4 then break end
    local text = m.text
    out[#out + 1] = { message = m,
                      treedoc = kept_bytes(function() return decoded(text) end, KEPT),
                      cjson = kept_bytes(function() return cjson.decode(text) end, KEPT),
                      floor = kept_bytes(function() return floors.decode(text) end, KEPT) }
  end
  return out
end

-- Growing an array member the way the docs teach (read it, append to the
-- copy, store it back) against the same appends to a top-level array:
-- seconds, and the peak of the host's live bytes during the rounds (from a
-- second pass that samples them after every round), above the empty
-- document's.
local function grow_member(rounds, sample)
  local d = decoded('{"name":"history","list":[]}')
  collectgarbage("collect")
  local host0, peak = probe.live_bytes(), 0
  local t0 = os.clock()
  for i = 1, rounds do
    local a = d.list
    a[#a + 1] = i
    d.list = a
    if sample then peak = math.max(peak, probe.live_bytes() - host0) end
  end
  collectgarbage("collect")
  local seconds = os.clock() - t0
  assert(#d.list == rounds)
  return seconds, peak
end

local function grow_top(rounds, sample)
  local d = decoded("[]")
  collectgarbage("collect")
  local host0, peak = probe.live_bytes(), 0
  local t0 = os.clock()
  for i = 1, rounds do
    d[#d + 1] = i
    if sample then peak = math.max(peak, probe.live_bytes() - host0) end
  end
  collectgarbage("collect")
  local seconds = os.clock() - t0
  assert(#d == rounds)
  return seconds, peak
end

-- The least a module adds to the top-level appends when it bounds what a
-- copying library may leave waiting, as treedoc does: every write through
-- a handle that shares its storage may have copied the whole array (24
-- bytes a node), and the collector is told so once 16 such charges add up,
-- so that at most about 16 copies wait. The appends here copy nothing; the
-- steps are the collector's work that the bound costs on this heap.
local function grow_bounded(rounds)
  local d = decoded("[]")
  collectgarbage("collect")
  local due, t0 = 0, os.clock()
  for i = 1, rounds do
    d[#d + 1] = i
    local charge = 24 * i  -- the array's nodes and its own, before the append
    due = due + charge
    if due >= 16 * charge then
      if due >= 1024 then collectgarbage("step", due // 1024) end
      due = 0
    end
  end
  collectgarbage("collect")
  local seconds = os.clock() - t0
  assert(#d == rounds)
  return seconds
end

local function bench_growth()
  local out = {}
  local sizes = quick and { 500, 1000, 2000, 4000 } or { 5000, 10000, 20000, 40000 }
  for _, n in ipairs(sizes) do
    local function best(fn)
      local b = math.huge
      for _ = 1, ROUNDS > 1 and 3 or 1 do
        local seconds = fn(n, false)
        b = math.min(b, seconds)
        if seconds > 2 then break end  -- one long run is steady enough
      end
      return b
    end
    local member, top, bounded = best(grow_member), best(grow_top), best(grow_bounded)
    local _, member_peak = grow_member(n, true)
    local _, top_peak = grow_top(n, true)
    out[#out + 1] = { rounds = n, member = member, top = top, bounded = bounded, member_peak = member_peak,
                      top_peak = top_peak }
  end
  return out
end

-- The memory a loop of container reads holds, measured in a process of its
-- own (so that VmHWM is the loop's): `reads` reads of one member, the
-- collector left to itself. The member is, by `what`: a number, an array of
-- that many small objects in a treedoc document; "handle" or "handle_gc",
-- the floor module's handle without or with a finalizer. Prints, in KiB: the
-- process RSS before the loop, then the peak growth during it of the RSS,
-- the Lua heap and the host allocator's live bytes; and the member's size
-- in bytes (0 for the floor).
local function status_kib(field)
  local f = io.open("/proc/self/status")
  if not f then return 0 end
  local text = f:read("a")
  f:close()
  return tonumber(text:match(field .. ":%s*(%d+) kB")) or 0
end

local function read_loop_memory_child(what, reads)
  local doc, member_bytes
  local items = tonumber(what)
  if items then
    local parts = {}
    for i = 1, items do
      parts[i] = string.format('{"id":%d,"name":"item %d","tags":["a","b"],"w":%d.5}', i, i, i)
    end
    local member = "[" .. table.concat(parts, ",") .. "]"
    doc = decoded('{"head":{"v":1},"m":' .. member .. ',"tail":"x"}')
    member_bytes = #member
  else
    doc = require("bench_floor")[what]()
    member_bytes = 0
  end
  collectgarbage("collect")
  local rss0, hwm0 = status_kib("VmRSS"), status_kib("VmHWM")
  local lua0, host0 = collectgarbage("count"), probe.live_bytes()
  local rss, lua, host = rss0, lua0, host0
  for i = 1, reads do
    local _ = doc.m
    if i % 500 == 0 then
      rss = math.max(rss, status_kib("VmRSS"))
      lua = math.max(lua, collectgarbage("count"))
      host = math.max(host, probe.live_bytes())
    end
  end
  local hwm = status_kib("VmHWM")
  if hwm > hwm0 then rss = math.max(rss, hwm) end
  print(string.format("%d %d %.0f %.0f %d", rss0, rss - rss0, lua - lua0, (host - host0) / 1024, member_bytes))
end

local function shell_quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- Runs read_loop_memory_child in a new interpreter of the same kind.
local function read_loop_memory(what, reads)
  local first = -1
  while arg[first - 1] do first = first - 1 end
  local command = {}
  for i = first, 0 do command[#command + 1] = shell_quote(arg[i]) end
  command[#command + 1] = string.format("--read-loop-memory %s %d", what, reads)
  local p = io.popen(table.concat(command, " "))
  local line = p:read("a")
  p:close()
  local rss0, rss, lua, host, bytes = line:match("^(%d+) (%-?%d+) (%-?%d+) (%-?%d+) (%d+)")
  if not rss0 then error("the read loop measurement failed: " .. line) end
  return { rss0 = tonumber(rss0), rss = tonumber(rss), lua = tonumber(lua), host = tonumber(host),
           bytes = tonumber(bytes) }
end

-- Run -----------------------------------------------------------------------

local function machine()
  local cpu = "?"
  local f = io.open("/proc/cpuinfo")
  if f then
    for line in f:lines() do
      local m = line:match("^model name%s*:%s*(.*)$")
      if m then cpu = m break end
    end
    f:close()
  end
  local p = io.popen("nproc")
  local n = p:read("l")
  p:close()
  return string.format("%s, %s cores", cpu, n or "?")
end

if arg[1] == "--read-loop-memory" then
  read_loop_memory_child(arg[2], tonumber(arg[3]))
  return
end

-- For bench/count.sh, which counts instructions under callgrind, where a
-- shared machine cannot move them: `--count-list` prints each small message
-- (its number, its bytes, the goals of decode, decode + read and Encode +
-- tostring, its label); `--count LIB OP MESSAGE N` makes N calls of one row
-- (LIB treedoc, cjson or floor; OP decode, read or encode; and LIB module,
-- bench_floor's reader, for read), after the same
-- set-up for every LIB and OP, so that N = 0 counts the set-up alone. The
-- floor of decode + read runs its Lua calls' floors and, in C++, the reads'
-- contract operations N times.
if arg[1] == "--count-list" then
  for i, m in ipairs(small_messages()) do
    local g = m.goals
    print(string.format("%d\t%d\t%s\t%s\t%s\t%s", i, #m.text, g[1] or "-", g[2] or "-", g[3] or "-", m.label))
  end
  return
end
if arg[1] == "--count" then
  local lib, op, index, n = arg[2], arg[3], tonumber(arg[4]), tonumber(arg[5])
  local m = small_messages()[index]
  local text, read = m.text, m.read
  local tab = cjson.decode(text)
  local encoded = cjson.encode(tab)
  local steps = read_steps(read, tab)
  local floor_read = read_all_floor(text, steps)
  local calls = {
    treedoc = { decode = function() return decoded(text) end, read = function() return read(decoded(text)) end,
                encode = function() return tostring(treedoc.Encode(tab)) end },
    cjson = { decode = function() return cjson.decode(text) end, read = function() return read(cjson.decode(text)) end,
              encode = function() return cjson.encode(tab) end },
    floor = { decode = function() return floors.decode(text) end, read = floor_read,
              encode = function() floors.walk(tab) return floors.encode(encoded) end },
    module = { read = function() return read(floors.reader(text)) end },
  }
  local fn = calls[lib][op]
  for _ = 1, n do fn() end
  if lib == "floor" and op == "read" and n > 0 then
    floors.read_ops(text, steps.parent, steps.name, steps.child, n)
  end
  return
end

print(string.format("# treedoc vs lua-cjson %s vs %s (%s; %s; the least of %d rounds of >= %.1f s)",
  cjson._VERSION or "?", dkjson.version or "?", _VERSION, machine(), ROUNDS, ROUND_SECONDS))
if not read_file(corpus .. "/twitter.json") and #wanted == 0 then
  print("skip: no corpus at " .. corpus)
  return
end

local results = {}
for _, name in ipairs(corpus_files()) do
  if name == "generated" then goto next end
  local r = bench_file(name)
  if r then results[#results + 1] = r end
  ::next::
end
-- The generated files: with the default files, or when "generated" is named.
local with_generated = #wanted == 0 or wanted[1] == "all"
for _, w in ipairs(wanted) do if w == "generated" then with_generated = true end end
if with_generated then
  local index = package_index(1000)
  results[#results + 1] = bench_text(string.format("package index (generated, %d KB)", #index // 1000), index)
  index = nil  -- luacheck: ignore 311 (let the collector have it)
  -- --quick makes a 2 MB file of the same records
  local records = small_records(quick and 2000000 or 20000000)
  results[#results + 1] = bench_text(string.format("small records (generated, %.0f MB)", #records / 1e6), records, true)
  records = nil  -- luacheck: ignore 311 (let the collector have it)
  collectgarbage("collect")
end

local missed = {}
print()
print("| file | operation | treedoc MB/s | cjson MB/s | dkjson MB/s | treedoc/cjson |")
print("|---|---|---:|---:|---:|---:|")
for _, r in ipairs(results) do
  for _, row in ipairs(r.rows) do
    local op, td, cj, dk = row[1], row[2], row[3], row[4]
    local speedup = td and cj and cj / td
    print(string.format("| %s | %s | %s | %s | %s | %s |", r.name, op,
      mbs(r.size, td), mbs(r.size, cj), mbs(r.size, dk), speedup and string.format("%.2fx", speedup) or "-"))
    local need = speed_goal(op, r.name)
    if need and speedup then
      local text = string.format("%s %s: %.2fx cjson (goal >= %.1fx)", r.name, op, speedup, need)
      if speedup < need and r.floors[op] then
        local module = r.modules[op]
        local verdict = module and read_verdict(r.floors[op], module, cj / need, ms)
                        or floor_verdict(r.floors[op], cj / need, ms)
        text = text .. "; " .. verdict
        missed[#missed + 1] = string.format("| %s | %s | %s | %s | %s | >= %.1fx: NOT met; %s |", r.name, op,
                                            ms(td), ms(r.floors[op]), module and ms(module) or "-", need, verdict)
      end
      goal(text, speedup >= need)
    end
  end
  local m = r.mem
  print(string.format("| %s | memory | %s | %s | %s | %s |", r.name,
    kib(m[1]), kib(m[2]), kib(m[3]), ratio(m[1], m[2])))
  goal(string.format("%s memory: %.2fx cjson's tables (goal <= 1x)", r.name, m[1] / m[2]), m[1] <= m[2])
end

if #missed > 0 then
  print()
  print("The speed goals not met, against the least any module on the host contract must do for the row (encode:")
  print("a walk reading every entry of the table and copying its strings, then jn_parse of the table's text, a")
  print("handle, to_text pushed and released; decode + read: the decode's floor, per read the floor of its Lua call,")
  print("the checked floor for a value and a new userdata with __gc for a container, and the reads' contract")
  print("operations in C++: child, to_text parsed or unescaped, a host record holding a copy per container; and")
  print("the least module, bench_floor's reader, walked like treedoc: those reads and no more, with their Lua")
  print("calls, collections and held copies interleaved as in a module):")
  print()
  print("| file | operation | treedoc | floor | least module | goal |")
  print("|---|---|---:|---:|---:|---|")
  for _, line in ipairs(missed) do print(line) end
end

print()
print("Numbers changed by a decode/encode round trip (value; value or integer/float kind), of all number tokens:")
print()
print("| file | numbers | treedoc | cjson | dkjson |")
print("|---|---:|---:|---:|---:|")
for _, r in ipairs(results) do
  local f = r.fid
  local cells = {}
  for i, lib in ipairs(LIBS) do
    local c = f[lib]
    cells[i] = c and string.format("%d; %d", c.value, c.kind) or "-"
    if c and c.count ~= f.total then cells[i] = cells[i] .. string.format(" (%d numbers written)", c.count) end
  end
  print(string.format("| %s | %d | %s | %s | %s |", r.name, f.total, cells[1], cells[2], cells[3]))
end

if #results > 0 then
  local m = bench_members()
  local by = m.by_name
  local c = m.container
  print()
  print("| member read | small | large | large/small |")
  print("|---|---:|---:|---:|")
  print(string.format("| by name: 100 vs 100,000 members | %.0f ns | %.0f ns | %.2fx |",
                      by[1] * 1e9, by[2] * 1e9, by[2] / by[1]))
  print(string.format("| container member: %d B vs %d B | %.0f ns | %.0f ns | %.2fx |",
                      c[4], c[3], c[2] * 1e9, c[1] * 1e9, c[1] / c[2]))
  goal(string.format("read by name, 100,000 vs 100 members: %.2fx (goal within 2x)", by[2] / by[1]), by[2] / by[1] <= 2)
  goal(string.format("read container member, 1 MB vs 1 KB: %.2fx (goal within 2x)", c[1] / c[2]), c[1] / c[2] <= 2)
end

if #results > 0 then
  local per, large_members = bench_floor()
  local base = per.floor_number
  local function row(label, name)
    print(string.format("| %s | %.1f ns | %.2fx |", label, per[name] * 1e9, per[name] / base))
  end
  print()
  print("Member reads and their floors (x floor: against a C __index that pushes a number), ns per read,")
  print("with a full collection after every 10,000 reads inside the timing, unless the row says otherwise:")
  print()
  print("| read | ns | x floor |")
  print("|---|---:|---:|")
  row("floor: C __index pushing a number", "floor_number")
  row("C __index checking its userdata's metatable, then pushing a number", "floor_checked")
  row("C __index pushing a constant short string", "floor_string")
  row("C __index pushing a new userdata with a metatable", "floor_handle")
  row("C __index pushing a new userdata with a metatable that has an empty __gc", "floor_handle_gc")
  row("C __index checking its userdata, then child + to_text + std::from_chars + host_free", "contract_number")
  row("C __index checking its userdata, then child + to_text + unescape + host_free", "contract_string")
  row("the contract operations of a number read alone, in a C++ loop", "ops_number")
  row("the contract operations of a string read alone, in a C++ loop", "ops_string")
  row("the contract operations of a container read alone (child, a host record holding a copy), in a C++ loop",
      "ops_container")
  row("a container read's floor on the contract: the new userdata with __gc + those operations", "contract_container")
  row("a container read of the least module (bench_floor's reader: check, child, a new userdata with __gc holding"
      .. " a host record with a copy)", "module_container")
  row("a number read's floor on the contract: the checked contract __index, or the checked floor + those"
      .. " operations if less", "least_number")
  row("a string read's floor on the contract: the same for a string", "least_string")
  row("treedoc number member", "number")
  row("treedoc string member", "string")
  row("treedoc container member, 4-member document", "container")
  row(string.format("treedoc container member, %d-member document", large_members), "container_large")
  row("(a full collection of the heap at rest, per read; taken off the rows above)", "collection")
  row("C __index pushing a new userdata with an empty __gc, collected only at the ends of the batch",
      "piled_floor_handle_gc")
  row("treedoc container member, 4-member document, collected only at the ends of the batch", "piled_container")

  -- The goals, each against its own floor; where one is not met, `contract`
  -- names the least a read through the host contract costs, and the verdict
  -- says whether that alone is above the goal's time. Against the contract
  -- operations, whose own time is below any read's, `least_read` names that
  -- least read: above the goal's time, the goal cannot be met.
  local function against(label, name, floor_name, floor_label, need, contract, least_read)
    local x = per[name] / per[floor_name]
    local verdict = ""
    if x > need and type(contract) == "table" then
      verdict = "; contract " .. read_verdict(per[contract[1]], per[contract[2]], need * per[floor_name], ns)
    elseif x > need and contract then
      verdict = "; contract " .. floor_verdict(per[contract], need * per[floor_name], ns)
    elseif x > need and least_read then
      local floor, target = per[least_read], need * per[floor_name]
      verdict = floor > target and string.format("; cannot be met: floor %s > goal %s", ns(floor), ns(target))
                or string.format("; open: floor %s <= goal %s", ns(floor), ns(target))
    end
    goal(string.format("%s: %.0f ns, %.2fx %s (%.0f ns) (goal <= %.1fx)%s", label, per[name] * 1e9, x, floor_label,
                       per[floor_name] * 1e9, need, verdict), x <= need)
    return string.format("| %s | %.1f ns | %s | %.1f ns | %.2fx | <= %.1fx: %s%s |", label, per[name] * 1e9,
                         floor_label, per[floor_name] * 1e9, x, need, x <= need and "met" or "NOT met", verdict)
  end
  local lines = {
    against("container read, 4-member document", "container", "floor_handle_gc", "the new userdata with __gc", 1.3,
            { "contract_container", "module_container" }),
    against(string.format("container read, %d-member document", large_members), "container_large", "floor_handle_gc",
            "the new userdata with __gc", 1.3, { "contract_container", "module_container" }),
    against("number read", "number", "ops_number", "the contract operations in C++", 1.3, nil, "least_number"),
    against("number read", "number", "floor_checked", "the checked floor", 3, "contract_number"),
    against("string read", "string", "ops_string", "the contract operations in C++", 1.3, nil, "least_string"),
    against("string read", "string", "floor_checked", "the checked floor", 3, "contract_string"),
  }
  print()
  print("Member reads against their floors (the floors above; reads timed with a full collection per 10,000 reads):")
  print()
  print("| read | ns | floor | floor ns | x floor | goal |")
  print("|---|---:|---|---:|---:|---|")
  for _, line in ipairs(lines) do print(line) end

  print()
  print("Memory held by a loop of container reads (each in a process of its own, the collector left to itself),")
  print("peak growth during the loop; the floor handles are the floor module's, without and with an empty __gc:")
  print()
  print("| member read | reads | RSS before | RSS | Lua heap | host live bytes |")
  print("|---|---:|---:|---:|---:|---:|")
  local few, many = quick and 500 or 50000, quick and 2000 or 200000
  local function mib(kib_value) return string.format("%.1f MiB", kib_value / 1024) end
  for _, what in ipairs({ "handle", "handle_gc", "2", "100" }) do
    local m = {}
    for i, reads in ipairs({ few, many }) do
      m[i] = read_loop_memory(what, reads)
      local label = tonumber(what) and string.format("treedoc, %d B array member", m[i].bytes)
                    or "floor " .. what
      print(string.format("| %s | %d | %s | %s | %s | %s |", label, reads,
        mib(m[i].rss0), mib(m[i].rss), mib(m[i].lua), mib(m[i].host)))
    end
    if tonumber(what) then
      local a, b = m[1], m[2]
      local growth = b.rss / math.max(a.rss, 1)
      goal(string.format("%d reads of a %d B member: RSS +%.1f MiB (%.2fx that of %d reads), host live bytes +%.1f MiB"
        .. " beside a Lua heap of +%.1f MiB (goal: bounded, at most 2x for 4x the reads, and host <= Lua heap)",
        many, b.bytes, b.rss / 1024, growth, few, b.host / 1024, b.lua / 1024),
        growth <= 2 and b.host <= b.lua)
    end
  end
end

if #results > 0 then
  print()
  print("Small messages, ns per call (each figure the least of rounds of many calls, collection included);")
  print("read: decode, then the fields a script reads; encode: tostring(treedoc.Encode(t)) against cjson.encode(t)")
  print("of the table cjson decoded. A goal not met is set against the least any module on the host contract must")
  print("do for the row, measured in this run (decode: jn_parse and jn_delete of the text, a new userdata with __gc")
  print("and a host record; decode + read: that, per read the floor of its Lua call (the checked floor for a value,")
  print("a new userdata with __gc for a container) and the reads' contract operations in C++ (child, to_text parsed")
  print("or unescaped, a host record holding a copy per container), and the least module's decode + read")
  print("(bench_floor's reader: those reads and no more, in Lua); Encode + tostring: a walk reading every entry of")
  print("the table and copying its strings, then jn_parse of the table's text, a handle, to_text pushed and")
  print("released):")
  print()
  print("| message | bytes | operation | treedoc ns | cjson ns | treedoc/cjson | goal |")
  print("|---|---:|---|---:|---:|---:|---|")
  for _, r in ipairs(bench_small()) do
    local m = r.message
    for i, op in ipairs({ { "decode", r.decode }, { "decode + read", r.read }, { "Encode + tostring", r.encode } }) do
      local t = op[2]
      local x = t.cjson / t.treedoc
      local need = m.goals[i]
      local mark = "-"
      if need then
        mark = string.format(">= %.1fx: %s", need, x >= need and "met" or "NOT met")
        local text = string.format("%s (%d B) %s: %.2fx cjson (goal >= %.1fx)", m.label, #m.text, op[1], x, need)
        if x < need then
          local verdict = t.module and read_verdict(t.floor, t.module, t.cjson / need, ns)
                          or floor_verdict(t.floor, t.cjson / need, ns)
          mark = mark .. "; " .. verdict
          text = text .. "; " .. verdict
        end
        goal(text, x >= need)
      end
      print(string.format("| %s | %d | %s | %.0f | %.0f | %.2fx | %s |", m.label, #m.text, op[1],
                          t.treedoc * 1e9, t.cjson * 1e9, x, mark))
    end
  end

  print()
  print(string.format("Memory of kept small documents: %d of each held at once, bytes per document after a full", KEPT))
  print("collection (treedoc: Lua heap + host live bytes; cjson: its table in the Lua heap; floor: the least a kept")
  print("document weighs on the host contract, bench_floor's: a userdata with its payload and user value, a host")
  print("record, the library's nodes for the text):")
  print()
  print("| message | bytes | treedoc B | cjson B | floor B | treedoc/cjson | goal |")
  print("|---|---:|---:|---:|---:|---:|---|")
  local function bytes(b) return string.format("%.0f B", b) end
  for _, r in ipairs(bench_kept()) do
    local x = r.treedoc / r.cjson
    local verdict = x > 1.5 and "; " .. floor_verdict(r.floor, 1.5 * r.cjson, bytes) or ""
    local mark = (x <= 1.5 and "met" or "NOT met") .. verdict
    goal(string.format("kept %s (%d B): %.0f B, %.2fx cjson's table (goal <= 1.5x)%s", r.message.label,
                       #r.message.text, r.treedoc, x, verdict), x <= 1.5)
    print(string.format("| %s | %d | %.0f | %.0f | %.0f | %.2fx | <= 1.5x: %s |", r.message.label, #r.message.text,
                        r.treedoc, r.cjson, r.floor, x, mark))
  end

  print()
  print("Growing an array member as the docs teach (`local a = d.list; a[#a + 1] = i; d.list = a`) against the same")
  print("appends to a top-level array (`d[#d + 1] = i`); seconds (best of 3, one run past 2 s), and the peak host")
  print("live bytes during the rounds above the document's start; bounded: the same top-level appends with the")
  print("collector's steps that bounding the copies a copying library may leave waiting to about 16 costs (a step")
  print("for the whole array's nodes once 16 such charges add up), the floor of any module that keeps that bound:")
  print()
  print("| rounds | member idiom s | top-level s | bounded s | idiom/top-level | bounded/top-level | idiom peak host |"
        .. " top-level peak host |")
  print("|---:|---:|---:|---:|---:|---:|---:|---:|")
  local growth = bench_growth()
  for _, g in ipairs(growth) do
    print(string.format("| %d | %.3f | %.4f | %.4f | %.1fx | %.1fx | %s | %s |", g.rounds, g.member, g.top, g.bounded,
                        g.member / g.top, g.bounded / g.top, kib(g.member_peak), kib(g.top_peak)))
  end
  local last, before = growth[#growth], growth[#growth - 1]
  local x = last.member / last.top
  local verdict = ""
  if x > 5 then
    local floor, target = last.bounded, 5 * last.top
    verdict = string.format("; with at most about 16 copies waiting, floor %.4f s already %s the goal's %.4f s", floor,
                            floor > target and "above" or "below", target)
  end
  goal(string.format("%d rounds of the member idiom: %.3f s, %.1fx %d top-level appends (goal within 5x)%s",
                     last.rounds, last.member, x, last.rounds, verdict), x <= 5)
  local mem = last.member_peak / math.max(before.member_peak, 1)
  goal(string.format("the member idiom's peak host bytes, %d vs %d rounds: %.2fx (goal: linear, at most 2.5x for"
                     .. " twice the rounds)", last.rounds, before.rounds, mem), mem <= 2.5)
end

print()
print("Goals:")
for _, g in ipairs(goals) do
  print(string.format("- %s: %s", g[1], g[2] and "met" or "NOT met"))
end
if quick then print("(quick mode: single runs, figures are not meaningful)") end
