-- The language server annotations in types/ against the built modules: every
-- function, parameter, result, field and metamethod they name exists, and
-- everything the modules offer is annotated. The annotation files are read
-- with plain pattern matching, one "---" block at a time. Where two sets of
-- names are compared, the expected side is the annotated one.
local T = require "testlib"

-- Globals before the modules are loaded: what they add must be annotated.
local globals_before = {}
for k in pairs(_G) do globals_before[k] = true end

local modules = {}
for _, name in ipairs{"treedoc", "toolstrip", "hostemu"} do modules[name] = require(name) end
local hostemu = modules.hostemu

local here = debug.getinfo(1, "S").source:sub(2):match("^(.*[/\\])") or ""
local types_dir = here .. "../../types/"

local sorted_keys = T.sorted_keys

local function set_of(list, key)
  local set = {}
  for _, item in ipairs(list) do set[item[key]] = true end
  return set
end

---------------------------------------------------------------------------
-- Reading the annotation files

local classes, aliases = {}, {}
local files = {}   -- by module name
local globals = {} -- annotated global functions by name

-- The first word of a tag's text, and the rest.
local function word(text)
  return text:match("^(%S+)%s*(.*)$")
end

-- Interprets one block: its "---" lines and the code line after them.
local function read_block(file, lines, code)
  local text, tags = {}, {}
  for _, line in ipairs(lines) do
    local tag, rest = line:match("^@(%w+)%s*(.*)$")
    if tag then
      tags[#tags + 1] = {tag = tag, rest = rest}
    elseif line:match("^|") then
      tags[#tags + 1] = {tag = "|", rest = line:sub(2)}
    else
      text[#text + 1] = line
    end
  end
  local class, alias
  local fn = {params = {}, returns = {}, text = table.concat(text, "\n")}
  for _, t in ipairs(tags) do
    if t.tag == "meta" then
      file.name = t.rest
    elseif t.tag == "class" then
      local name = t.rest:match("^([%w_.]+)")
      assert(not classes[name], "class " .. name .. " annotated twice")
      class = {name = name, fields = {}, index = {}, operators = {}, seen = {},
               text = table.concat(text, "\n")}
      class.metatable = class.text:match("with the metatable%s+`([%w_]+)`")
      classes[name] = class
    elseif t.tag == "field" then
      assert(class, "a field outside a class in " .. file.path)
      local key, key_type = t.rest:match("^%[(.-)%]%s+(%S+)")
      if key then
        class.index[#class.index + 1] = {key = key, type = key_type}
      else
        local name, optional, rest = t.rest:match("^([%w_]+)(%??)%s+(.*)$")
        class.fields[#class.fields + 1] = {name = name, optional = optional == "?", type = word(rest)}
      end
    elseif t.tag == "operator" then
      local op, result = t.rest:match("^(%w+):%s*(%S+)")
      class.operators[op] = result
    elseif t.tag == "alias" then
      local name, rest = word(t.rest)
      assert(not aliases[name], "alias " .. name .. " annotated twice")
      alias = {name = name, type = rest ~= "" and word(rest) or nil, values = {}}
      aliases[name] = alias
    elseif t.tag == "|" then
      local value, comment = t.rest:match("^%s*(%S+)%s*#%s*(.*)$")
      alias.values[#alias.values + 1] = {value = value, name = comment:match("^([%w_]+)")}
    elseif t.tag == "param" then
      local name, optional, rest = t.rest:match("^([%w_]+)(%??)%s+(.*)$")
      fn.params[#fn.params + 1] = {name = name, optional = optional == "?", type = word(rest)}
    elseif t.tag == "return" then
      fn.returns[#fn.returns + 1] = {type = word(t.rest)}
    end
  end
  if alias and not alias.type then
    local values = {}
    for i, v in ipairs(alias.values) do values[i] = v.value end
    alias.type = table.concat(values, "|")
  end

  local var = code:match("^local%s+([%w_]+)%s*=%s*{}")
  if var then
    file.module_var, file.module_class = var, class
    return
  end
  local owner, name = code:match("^function%s+([%w_]+)%.([%w_]+)%s*%(")
  if owner then
    assert(owner == file.module_var, "function " .. owner .. "." .. name .. " is not in the module table")
    fn.name = file.name .. "." .. name
    file.functions[name] = fn
    return
  end
  name = code:match("^function%s+([%w_]+)%s*%(")
  if name then
    assert(not globals[name], "global " .. name .. " annotated twice")
    fn.name = name
    file.globals[name] = fn
    globals[name] = fn
    return
  end
  file.returned = code:match("^return%s+([%w_]+)") or file.returned
end

local function read_file(module)
  local path = types_dir .. module .. ".lua"
  local file = {path = path, functions = {}, globals = {}}
  local lines = {}
  local f = assert(io.open(path, "r"), "no annotation file " .. path)
  for line in f:lines() do
    line = line:gsub("\r$", "")
    local doc = line:match("^%-%-%-(.*)$")
    if doc then
      lines[#lines + 1] = doc:gsub("^ ", "")
    else
      if #lines > 0 or not line:match("^%s*$") then read_block(file, lines, line) end
      lines = {}
    end
  end
  f:close()
  return file
end

for name in pairs(modules) do files[name] = read_file(name) end

---------------------------------------------------------------------------
-- Checking a value against an annotated type

local function describe(v)
  return type(v) == "string" and string.format("%q", v) or tostring(v) .. " (" .. (math.type(v) or type(v)) .. ")"
end

local builtin = {
  any = function() return true end,
  ["nil"] = function(v) return v == nil end,
  boolean = function(v) return type(v) == "boolean" end,
  string = function(v) return type(v) == "string" end,
  number = function(v) return type(v) == "number" end,
  integer = function(v) return math.type(v) == "integer" end,
  table = function(v) return type(v) == "table" end,
  ["function"] = function(v) return type(v) == "function" end,
  userdata = function(v) return type(v) == "userdata" end,
  -- Lua cannot tell a light userdata from a full one without a metatable.
  lightuserdata = function(v) return type(v) == "userdata" and debug.getmetatable(v) == nil end,
}

local check

-- nil when v is a value of the class, else why not. Named fields that read
-- non-nil are marked as seen.
local function check_class(v, class)
  if class.metatable then
    local mt = type(v) == "userdata" and getmetatable(v)
    if not mt or mt.__name ~= class.metatable then
      return describe(v) .. " is not a " .. class.metatable .. " userdata"
    end
  elseif type(v) ~= "table" then
    return describe(v) .. " is not a table (" .. class.name .. ")"
  end
  for _, f in ipairs(class.fields) do
    local value = v[f.name]
    local why = check(value, f.optional and f.type .. "?" or f.type)
    if why then return class.name .. "." .. f.name .. ": " .. why end
    if value ~= nil then class.seen[f.name] = true end
  end
  if type(v) == "table" then
    local annotated = set_of(class.fields, "name")
    for k in pairs(v) do
      if not annotated[k] then return class.name .. " has no field " .. tostring(k) .. " annotated" end
    end
  end
  return nil
end

-- nil when v is of the annotated type `ty`, else why not. The types used in
-- types/ are built-in names, literals, `T?`, `A|B`, `T[]`, classes and aliases.
function check(v, ty)
  if ty:sub(-1) == "?" then
    if v == nil then return nil end
    ty = ty:sub(1, -2)
  end
  if ty:find("|", 1, true) then
    local reasons = {}
    for alternative in ty:gmatch("[^|]+") do
      local why = check(v, alternative)
      if not why then return nil end
      reasons[#reasons + 1] = why
    end
    return table.concat(reasons, "; and ")
  end
  local element = ty:match("^(.-)%[%]$")
  if element then
    if type(v) ~= "table" then return describe(v) .. " is not a list of " .. element end
    local count = 0
    for k, item in pairs(v) do
      count = count + 1
      if math.type(k) ~= "integer" then return "key " .. describe(k) .. " in a list" end
      local why = check(item, element)
      if why then return "element " .. k .. ": " .. why end
    end
    if count ~= #v then return "a list with holes" end
    return nil
  end
  if builtin[ty] then
    return not builtin[ty](v) and describe(v) .. " is not " .. ty or nil
  end
  local literal = ty:match('^"(.*)"$')
  if literal then return v ~= literal and describe(v) .. " is not " .. ty or nil end
  literal = math.tointeger(tonumber(ty))
  if literal then return v ~= literal and describe(v) .. " is not " .. ty or nil end
  if aliases[ty] then return check(v, aliases[ty].type) end
  if classes[ty] then return check_class(v, classes[ty]) end
  error("unknown type '" .. ty .. "' in the annotations", 0)
end

local function conforms(v, ty, what)
  local why = check(v, ty)
  if why then error(what .. ": " .. why, 2) end
end

---------------------------------------------------------------------------
-- Calling a function as annotated

-- The annotation and the function for "module.Name" or a global's name.
local function lookup(name)
  local module, fn = name:match("^([%w_]+)%.([%w_]+)$")
  if module then return files[module].functions[fn], modules[module][fn] end
  return globals[name], _G[name]
end

-- A stand-in for a table argument of an annotated class: it answers from the
-- table and records every key read.
local function recorder(source, class)
  local read = {}
  local proxy = setmetatable({}, {__index = function(_, k)
    read[k] = true
    if source[k] ~= nil then class.seen[k] = true end
    return source[k]
  end})
  return proxy, read
end

local called = {}

-- Calls the function with arguments that fit its parameters and checks the
-- results against its returns; returns the results. `outside` gives
-- arguments the annotation does not describe (a documented soft result),
-- whose results must still fit.
local function call_as(outside, name, ...)
  local annotated, f = lookup(name)
  T.truthy(annotated, name .. " is annotated")
  T.eq(type(f), "function", name)
  called[name] = true
  local args = table.pack(...)
  local reads = {}
  if not outside then
    T.truthy(args.n <= #annotated.params, name .. ": more arguments than parameters")
    for i, p in ipairs(annotated.params) do
      local v = args[i]
      if i > args.n then
        T.truthy(p.optional, name .. ": parameter '" .. p.name .. "' left out but not optional")
      else
        conforms(v, p.optional and p.type .. "?" or p.type, name .. " argument '" .. p.name .. "'")
      end
      if v ~= nil then p.seen = true end
      local class = classes[p.type]
      if type(v) == "table" and class and not class.metatable then
        local read
        args[i], read = recorder(v, class)
        reads[#reads + 1] = {class = class, read = read}
      end
    end
  end
  local results = table.pack(pcall(f, table.unpack(args, 1, args.n)))
  if not results[1] then error(name .. " raised: " .. tostring(results[2]), 2) end
  T.truthy(results.n - 1 <= #annotated.returns,
           name .. " gave " .. (results.n - 1) .. " results, annotated " .. #annotated.returns)
  for i, r in ipairs(annotated.returns) do
    local v = results[i + 1]
    conforms(v, r.type, name .. " result " .. i)
    if v ~= nil then r.seen = true end
  end
  for _, r in ipairs(reads) do
    T.eq(sorted_keys(r.read), sorted_keys(set_of(r.class.fields, "name")), name .. " reads of " .. r.class.name)
  end
  return table.unpack(results, 2, results.n)
end

local function call(name, ...) return call_as(false, name, ...) end

---------------------------------------------------------------------------

T.case("every module has its annotation file, and types/ holds nothing else", function()
  local names = T.list_dir(types_dir)
  if names then
    local expected = {}
    for name in pairs(modules) do expected[#expected + 1] = name .. ".lua" end
    table.sort(expected)
    T.eq(table.concat(names, ","), table.concat(expected, ","), "files in types/")
  end
  for name, file in pairs(files) do
    T.eq(file.name, name, file.path .. " ---@meta")
    T.truthy(file.module_class, file.path .. ": the module table has a class")
    T.eq(file.returned, file.module_var, file.path .. " returns its module table")
  end
end)

T.case("the annotation files load as Lua and define what the patterns found", function()
  for name, file in pairs(files) do
    local env = setmetatable({}, {__index = _G})
    local chunk = assert(loadfile(file.path, "t", env))
    local module = chunk()
    T.eq(sorted_keys(module), sorted_keys(file.functions), name .. " functions defined")
    T.eq(sorted_keys(env), sorted_keys(file.globals), name .. " globals defined")
    local defined = {}
    for k, fn in pairs(file.functions) do defined[fn] = module[k] end
    for k, fn in pairs(file.globals) do defined[fn] = env[k] end
    -- The ---@param lines name the function's own parameters, in order;
    -- optional ones come last.
    for fn, f in pairs(defined) do
      local params, names = {}, {}
      for i = 1, debug.getinfo(f, "u").nparams do params[i] = debug.getlocal(f, i) end
      local optional = false
      for i, p in ipairs(fn.params) do
        names[i] = p.name
        T.truthy(p.optional or not optional, fn.name .. ": required '" .. p.name .. "' after an optional one")
        optional = optional or p.optional
      end
      T.eq(table.concat(names, ","), table.concat(params, ","), fn.name .. " ---@param lines")
    end
  end
end)

T.case("each module table holds exactly the annotated functions and fields", function()
  for name, file in pairs(files) do
    local module = modules[name]
    local functions, fields = {}, {}
    for k, v in pairs(module) do
      if type(v) == "function" then functions[k] = true else fields[k] = true end
    end
    T.eq(sorted_keys(functions), sorted_keys(file.functions), name .. " functions")
    T.eq(sorted_keys(fields), sorted_keys(set_of(file.module_class.fields, "name")), name .. " fields")
    for _, f in ipairs(file.module_class.fields) do
      conforms(module[f.name], f.optional and f.type .. "?" or f.type, name .. "." .. f.name)
      if module[f.name] ~= nil then file.module_class.seen[f.name] = true end
    end
  end
end)

T.case("the globals the modules set are the annotated ones", function()
  local added = {}
  for k, v in pairs(_G) do
    if not globals_before[k] then
      added[k] = true
      T.eq(type(v), "function", "global " .. k)
    end
  end
  T.eq(sorted_keys(added), sorted_keys(globals), "globals")
end)

T.case("every function, called as annotated, takes and gives what its annotation says", function()
  call("treedoc.Decode", '{"a":[1,2],"b":"text"}')
  local doc, err = call("treedoc.Decode", "{")
  T.eq(tostring(doc), "null", "a document of kind null for text that is not JSON")
  T.truthy(err:find("^invalid JSON at byte "), "Decode's message")
  call("treedoc.Encode", {1, "two", {three = true}})

  call("hostemu.reset")
  local wave = call("hostemu.icon", "wave")
  T.eq(call("toolstrip.AddButton", {Module = "types", ButtonID = 1, Flags = 2, Tooltip = "tip", Icon = wave}), 0)
  local added = call("hostemu.last_descriptor", "add")
  T.eq(call("hostemu.address", wave), string.unpack("=I8", added, 41), "the icon handle the descriptor holds")
  T.truthy(call("hostemu.address", hostemu.block(1)) ~= 0, "a full userdata's address")
  T.eq(call("toolstrip.AddButton", {Module = "types", ButtonID = 2}), 0)
  T.eq(call("toolstrip.AddButton", {Module = "types", ButtonID = 2}), hostemu.results.DUPLICATE)
  T.eq(type(call_as(true, "toolstrip.AddButton", 42)), "userdata", "the soft result")
  T.eq(call("toolstrip.ModifyButton", {Module = "types", ButtonID = 2, Tooltip = "changed", Flags = 1}), 0)
  T.eq(#call("hostemu.bar"), 2)
  T.eq(call("hostemu.calls", "add"), 3)
  T.eq(call("hostemu.last_descriptor", "remove"), nil, "no remove yet")

  T.eq(call("CustomButtonClickData", call("hostemu.click", "types", 1, 42, 3)).hContact, 42)
  T.eq(call("CustomButtonClickData", call("hostemu.click", "types", 2)).hContact, 0)
  call("CustomButtonClickData", call("hostemu.record", {Module = "m", ButtonID = 1, hContact = 2, Flags = 3}))
  call("CustomButtonClickData", call("hostemu.record", {}))
  T.eq(call("CustomButtonClickData", call("hostemu.block", 39)), nil, "a block too small")
  T.eq(call_as(true, "CustomButtonClickData", nil), nil)

  local blocks = call("hostemu.live_blocks")
  T.truthy(call("hostemu.live_bytes") > 0, "the bar holds host bytes")
  local allocated = call("hostemu.allocated_bytes")
  T.truthy(call("hostemu.allocated_bytes") >= allocated, "allocated bytes never go down")
  call("hostemu.fail_allocation", 0)
  T.eq(call("toolstrip.RemoveButton", "types", 1), 0)
  T.eq(call("toolstrip.RemoveButton", "types", 1), hostemu.results.NOT_FOUND)
  call("hostemu.reset")
  T.truthy(call("hostemu.live_blocks") < blocks, "reset released the bar")
end)

T.case("the button table's annotated fields are the ones toolstrip reads; required ones raise when missing", function()
  local button = classes["toolstrip.Button"]
  local full = {Module = "types", ButtonID = 7, Flags = 1, Tooltip = "t", Icon = hostemu.icon("x")}
  T.eq(sorted_keys(full), sorted_keys(set_of(button.fields, "name")), "this test's full button")
  for _, op in ipairs{"AddButton", "ModifyButton"} do
    local fn = files.toolstrip.functions[op]
    T.eq(fn.params[1].type, "toolstrip.Button", op .. " takes a toolstrip.Button")
    for _, field in ipairs(button.fields) do
      hostemu.reset()
      local t = {}
      for k, v in pairs(full) do t[k] = v end
      t[field.name] = nil
      local ok, r = pcall(modules.toolstrip[op], t)
      if field.optional then
        T.truthy(ok and math.type(r) == "integer", op .. " without optional " .. field.name .. ": " .. tostring(r))
      else
        T.truthy(not ok and tostring(r):find("bad argument #-1", 1, true),
                 op .. " without required " .. field.name .. ": " .. tostring(r))
      end
    end
  end
  hostemu.reset()
end)

T.case("the click view's annotated keys all read, with the record's values", function()
  local view_class, record_class = classes["toolstrip.ClickView"], classes["hostemu.RecordFields"]
  T.eq(sorted_keys(set_of(view_class.fields, "name")), sorted_keys(set_of(record_class.fields, "name")),
       "the view reads the fields of a click record")
  local values = {Module = "mod", ButtonID = 11, hContact = 12, Flags = 13}
  local fields = {}
  for _, f in ipairs(record_class.fields) do fields[f.name] = values[f.name] end
  hostemu.reset()
  T.eq(modules.toolstrip.AddButton{Module = "mod", ButtonID = 11}, 0)
  for _, record in ipairs{hostemu.record(fields), hostemu.click("mod", 11, 12, 13)} do
    local view = CustomButtonClickData(record)
    for _, f in ipairs(view_class.fields) do
      T.truthy(view[f.name] ~= nil, "view." .. f.name .. " reads nil")
      T.eq(view[f.name], values[f.name], "view." .. f.name)
    end
  end
  hostemu.reset()
end)

T.case("userdata classes: metatable name and the metamethods they describe", function()
  local samples = {
    JSON = function() return modules.treedoc.Encode{} end,
    CustomButtonClickData = function() return CustomButtonClickData(hostemu.record{}) end,
  }
  local described = {}
  for _, class in pairs(classes) do
    if class.metatable then
      described[class.metatable] = true
      local make = samples[class.metatable]
      T.truthy(make, "a sample for " .. class.name)
      local v = make()
      local mt = getmetatable(v)
      T.eq(mt.__name, class.metatable, class.name .. " metatable name")
      local metamethods, mentioned = {}, {}
      for k in pairs(mt) do
        if k ~= "__name" then metamethods[k] = true end
      end
      for name in class.text:gmatch("`(__%w+)`") do mentioned[name] = true end
      T.eq(sorted_keys(metamethods), sorted_keys(mentioned), class.name .. " metamethods described")
      T.eq(class.operators.len ~= nil, mt.__len ~= nil, class.name .. " ---@operator len")
      if class.operators.len then conforms(#v, class.operators.len, class.name .. " #") end
      if #class.index > 0 then T.truthy(mt.__index and mt.__newindex, class.name .. " members read and written") end
      conforms(v, class.name, class.name .. " sample")
    end
  end
  T.eq(sorted_keys(samples), sorted_keys(described), "userdata classes with a sample here")
end)

T.case("the result codes annotated are hostemu's, and the type takes any other integer", function()
  local codes = {}
  for _, v in ipairs(aliases["toolstrip.Result"].values) do
    local code = math.tointeger(tonumber(v.value))
    if code then codes[v.name] = code end
  end
  T.eq(sorted_keys(hostemu.results), sorted_keys(codes), "names")
  for name, code in pairs(hostemu.results) do T.eq(codes[name], code, name) end
  -- A host's services may answer with any integer, which toolstrip hands on.
  for _, code in ipairs{6, -1, 0x7fffffff, -0x80000000} do conforms(code, "toolstrip.Result", "result " .. code) end
  for _, v in ipairs{1.5, "0", true} do
    T.truthy(check(v, "toolstrip.Result"), describe(v) .. " is not a toolstrip.Result")
  end
end)

-- Values a script hands toolstrip that it takes, with what the bar then
-- holds: each must fit the annotation (a member read gives floats, which an
-- editor must not flag).
T.case("the button fields and RemoveButton's parameters are annotated with all that toolstrip takes", function()
  local light, full = hostemu.icon("t"), hostemu.block(8)
  local cases = {
    {field = "Module", value = 7, bar = "7"},
    {field = "Module", value = 1.5, bar = "1.5"},
    {field = "ButtonID", value = 2^32 + 5, bar = 5},
    {field = "ButtonID", value = 9.0, bar = 9},
    {field = "Flags", value = 3.0, bar = 3},
    {field = "Flags", value = 2^32 + 1, bar = 1},
    {field = "Tooltip", value = 12, bar = "12"},
    {field = "Tooltip", value = 0.5, bar = "0.5"},
    {field = "Icon", value = light, bar = light},
    {field = "Icon", value = full, bar = full},
  }
  for _, c in ipairs(cases) do
    hostemu.reset()
    local button = {Module = "types", ButtonID = 1}
    button[c.field] = c.value
    local what = "AddButton with " .. c.field .. " = " .. describe(c.value)
    T.eq(call("toolstrip.AddButton", button), 0, what)
    local b = hostemu.bar()[1]
    if c.field == "Icon" then
      T.eq(hostemu.address(b.Icon), hostemu.address(c.bar), what)
    else
      T.eq(b[c.field], c.bar, what)
    end
    T.eq(call("toolstrip.ModifyButton", button), 0, "Modify" .. what:sub(4))
    T.eq(call("toolstrip.RemoveButton", button.Module, button.ButtonID), 0, "RemoveButton after " .. what)
  end
  hostemu.reset()
end)

T.case("Encode's annotation gives the order an array takes, and Encode keeps it", function()
  local order = files.treedoc.functions.Encode.text:match("becomes an array in ([%w ]-),")
  T.eq(order, "ascending order of its keys", "the order annotated")
  -- Keys inserted so that Lua's table order is not theirs; numeric strings
  -- count by value.
  local t = {}
  for _, k in ipairs{30, 2, "10", 1.5, 20, "4"} do t[k] = k end
  T.eq(tostring(call("treedoc.Encode", t)), '[1.5,2,"4","10",20,30]')
end)

T.case("member reads are annotated with every kind they give, and nothing else", function()
  local json = classes.JSON
  local doc = modules.treedoc.Decode('{"o":{"x":1},"a":[1],"s":"t","n":7,"b":false,"z":null}')
  local list = modules.treedoc.Decode('[{"x":1},[1],"t",7,false,null]')
  local reads = {doc.o, doc.a, doc.s, doc.n, doc.b, doc.z, doc.missing, list[1], list[2], list[3], list[4],
                 list[5], list[6], list[7]}
  T.eq(#json.index, 2, "JSON is indexed by strings and by numbers")
  for _, index in ipairs(json.index) do
    for i = 1, 14 do conforms(reads[i], index.type, "JSON[" .. index.key .. "] read " .. i) end
    for alternative in index.type:gmatch("[^|]+") do
      local met = false
      for i = 1, 14 do met = met or not check(reads[i], alternative) end
      T.truthy(met, "JSON[" .. index.key .. "]: no read gives " .. alternative)
    end
    for _, v in ipairs{{}, print, hostemu.icon("t")} do
      T.truthy(check(v, index.type), "JSON[" .. index.key .. "] would take " .. describe(v) .. ", which no read gives")
    end
  end
end)

T.case("the services annotated are the ones hostemu takes", function()
  local services = {}
  for service in aliases["hostemu.Service"].type:gmatch('"([^"]*)"') do
    services[service] = true
    T.eq(math.type(hostemu.calls(service)), "integer", "service " .. service)
  end
  T.eq("add,modify,remove", sorted_keys(services), "the services hostemu.calls takes")
  T.raises("invalid option", hostemu.calls, "other")
end)

T.case("the repository's .luarc.json points the language server at types/", function()
  local text = assert(T.read_file(here .. "../../.luarc.json"), "no .luarc.json at the repository root")
  local config, err = modules.treedoc.Decode(text)
  T.eq(err, nil, ".luarc.json is JSON")
  T.eq(config["runtime.version"], "Lua 5.3")
  local library = config["workspace.library"]
  T.eq(#library, 1.0, "one library folder")
  T.eq(library[1], "types")
end)

-- Last: what the cases above met must cover the annotations.
T.case("every annotated function, parameter, result and field was met", function()
  local functions = {}
  for _, file in pairs(files) do
    for _, fn in pairs(file.functions) do functions[#functions + 1] = fn end
    for _, fn in pairs(file.globals) do functions[#functions + 1] = fn end
  end
  for _, fn in ipairs(functions) do
    T.truthy(called[fn.name], fn.name .. " called")
    for _, p in ipairs(fn.params) do T.truthy(p.seen, fn.name .. " parameter '" .. p.name .. "' given") end
    for i, r in ipairs(fn.returns) do T.truthy(r.seen, fn.name .. " result " .. i .. " given") end
  end
  for _, class in pairs(classes) do
    for _, f in ipairs(class.fields) do
      T.truthy(class.seen[f.name], class.name .. "." .. f.name .. " met with a value")
    end
  end
end)

T.finish()
