-- Lua-level benchmark: treedoc against lua-cjson and dkjson on the corpus
-- (decode, write, encode, read, decode + read, memory), round-trip number
-- fidelity, the cost of member reads by name and of container members,
-- member reads against the floor of a C __index (bench_floor), and the
-- memory a loop of container reads holds.
--
--   lua5.3 bench/lua_bench.lua [--quick] [file ...]   (default: the whole corpus)
--
-- LUA_CPATH must reach the build's Scripts/ (treedoc, bench_probe,
-- bench_floor) and Debian's cjson; run.sh sets it. --quick runs every
-- measurement once. The script runs itself with --read-loop-memory for each
-- memory loop.

local treedoc = require "treedoc"
local probe = require "bench_probe"
local cjson = require "cjson"
local dkjson = require "dkjson"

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
local function batch(fn, n)
  collectgarbage("collect")
  local t0 = os.clock()
  for _ = 1, n do fn() end
  collectgarbage("collect")
  return (os.clock() - t0) / n
end

local function calibrate(fn)
  local once = batch(fn, 1)
  if ROUND_SECONDS == 0 then return 1, once end
  return math.max(1, math.ceil(ROUND_SECONDS / math.max(once, 1e-7))), once
end

local function median(list)
  table.sort(list)
  local n = #list
  if n % 2 == 1 then return list[(n + 1) // 2] end
  return (list[n // 2] + list[n // 2 + 1]) / 2
end

-- Median seconds per call for each entry of fns (name -> function), the
-- libraries taking turns within every round and the starting one rotating.
local function compare(fns, order)
  local counts, samples = {}, {}
  for _, name in ipairs(order) do
    if fns[name] then
      local n, once = calibrate(fns[name])
      counts[name], samples[name] = n, { once }
      if ROUNDS > 1 then samples[name] = {} end
    end
  end
  for round = 1, (ROUNDS > 1 and ROUNDS or 0) do
    for k = 0, #order - 1 do
      local name = order[(round + k - 1) % #order + 1]
      if fns[name] then
        local s = samples[name]
        s[#s + 1] = batch(fns[name], counts[name])
      end
    end
  end
  local result = {}
  for name, s in pairs(samples) do result[name] = median(s) end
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
-- every file, encode more on the goal files.
local function speed_goal(op, file)
  local on_goal_file = GOAL_FILES[file]
  if op == "decode" or op == "write" then return on_goal_file and 5 or nil end
  if op == "encode" then return on_goal_file and 1.5 or 1.3 end
  if op == "decode + read" then return 1 end
  return nil
end

-- The corpus ----------------------------------------------------------------

local LIBS = { "treedoc", "cjson", "dkjson" }

local function decoded(text)
  local doc, err = treedoc.Decode(text)
  if err then error("treedoc.Decode failed: " .. tostring(err)) end
  return doc
end

local function bench_file(name)
  local path = name:find("/") and name or (corpus .. "/" .. name)
  local text = read_file(path)
  if not text then
    print(string.format("skip %s: not found (corpus at %s)", name, corpus))
    return nil
  end
  local size = #text
  local label = name:match("[^/]*$")
  local rows = {}

  -- decode
  local t = compare({
    treedoc = function() decoded(text) end,
    cjson = function() cjson.decode(text) end,
    dkjson = function() dkjson.decode(text) end,
  }, LIBS)
  rows[#rows + 1] = { "decode", t.treedoc, t.cjson, t.dkjson }

  local doc = decoded(text)
  local tab = cjson.decode(text)
  local dtab = dkjson.decode(text)

  -- write: each library writes the document it decoded
  t = compare({
    treedoc = function() return tostring(doc) end,
    cjson = function() return cjson.encode(tab) end,
    dkjson = function() return dkjson.encode(dtab) end,
  }, LIBS)
  rows[#rows + 1] = { "write", t.treedoc, t.cjson, t.dkjson }

  -- encode: the same Lua table (cjson's) through both
  t = compare({
    treedoc = function() return tostring(treedoc.Encode(tab)) end,
    cjson = function() return cjson.encode(tab) end,
  }, LIBS)
  rows[#rows + 1] = { "encode", t.treedoc, t.cjson, nil }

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
    t = compare({
      treedoc = function() walk(decoded(text), plan) end,
      cjson = function() walk(cjson.decode(text), plan) end,
    }, LIBS)
    rows[#rows + 1] = { "decode + read", t.treedoc, t.cjson, nil }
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
  local mem_dkjson = held_bytes(function() return dkjson.decode(text) end)

  -- fidelity: numbers a decode/encode round trip changes
  local orig = number_tokens(text)
  local backs = {
    treedoc = number_tokens(tostring(decoded(text))),
    cjson = number_tokens(cjson.encode((cjson.decode(text)))),
    dkjson = number_tokens(dkjson.encode((dkjson.decode(text)))),
  }
  local fid = { total = #orig }
  for _, lib in ipairs(LIBS) do
    fid[lib] = {
      value = changed(orig, backs[lib], value_key),
      kind = changed(orig, backs[lib], kind_key),
      count = #backs[lib],
    }
  end
  collectgarbage("collect")

  return { name = label, size = size, rows = rows,
           mem = { mem_treedoc, mem_cjson, mem_dkjson }, fid = fid }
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
  local cases = {
    floor_number = reads_of(floor.number(), "num", reps),
    floor_checked = reads_of(floor.checked(), "num", reps),
    floor_string = reads_of(floor.string(), "str", reps),
    floor_handle = reads_of(floor.handle(), "obj", reps),
    floor_handle_gc = reads_of(floor.handle_gc(), "obj", reps),
    number = reads_of(small, "num", reps),
    string = reads_of(small, "str", reps),
    container = reads_of(small, "obj", reps),
    container_large = reads_of(large, "obj", reps),
  }
  local order = { "floor_number", "number", "string", "container", "container_large",
                  "floor_checked", "floor_string", "floor_handle", "floor_handle_gc" }
  local t = compare(cases, order)
  local per = {}
  for name, seconds in pairs(t) do per[name] = seconds / (reps * 10) end
  return per, large_members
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

print(string.format("# treedoc vs lua-cjson %s vs %s (%s; %s; %d rounds of >= %.1f s, median)",
  cjson._VERSION or "?", dkjson.version or "?", _VERSION, machine(), ROUNDS, ROUND_SECONDS))
if not read_file(corpus .. "/twitter.json") and #wanted == 0 then
  print("skip: no corpus at " .. corpus)
  return
end

local results = {}
for _, name in ipairs(corpus_files()) do
  local r = bench_file(name)
  if r then results[#results + 1] = r end
end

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
      goal(string.format("%s %s: %.2fx cjson (goal >= %.1fx)", r.name, op, speedup, need), speedup >= need)
    end
  end
  local m = r.mem
  print(string.format("| %s | memory | %s | %s | %s | %s |", r.name,
    kib(m[1]), kib(m[2]), kib(m[3]), ratio(m[1], m[2])))
  goal(string.format("%s memory: %.2fx cjson's tables (goal <= 1x)", r.name, m[1] / m[2]), m[1] <= m[2])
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
    cells[i] = string.format("%d; %d", c.value, c.kind)
    if c.count ~= f.total then cells[i] = cells[i] .. string.format(" (%d numbers written)", c.count) end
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
  local function row(label, name, need)
    local x = per[name] / base
    local mark = "reference"
    if need then
      mark = string.format("<= %.1fx: %s", need, x <= need and "met" or "NOT met")
      goal(string.format("%s: %.0f ns, %.2fx the floor (goal <= %.1fx)", label, per[name] * 1e9, x, need), x <= need)
    end
    print(string.format("| %s | %.1f ns | %.2fx | %s |", label, per[name] * 1e9, x, mark))
  end
  print()
  print("Member reads against the floor (a C __index that pushes a number), ns per read:")
  print()
  print("| read | ns | x floor | goal |")
  print("|---|---:|---:|---|")
  row("floor: C __index pushing a number", "floor_number")
  row("C __index checking its userdata's metatable, then pushing a number", "floor_checked")
  row("C __index pushing a constant short string", "floor_string")
  row("C __index pushing a new userdata with a metatable", "floor_handle")
  row("C __index pushing a new userdata with a metatable that has an empty __gc", "floor_handle_gc")
  row("treedoc number member", "number", 1.6)
  row("treedoc string member", "string", 1.6)
  row("treedoc container member, 4-member document", "container", 4)
  row(string.format("treedoc container member, %d-member document", large_members), "container_large", 4)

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

print()
print("Goals:")
for _, g in ipairs(goals) do
  print(string.format("- %s: %s", g[1], g[2] and "met" or "NOT met"))
end
if quick then print("(quick mode: single runs, figures are not meaningful)") end
