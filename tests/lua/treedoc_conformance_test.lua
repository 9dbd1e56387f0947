-- treedoc against public JSON test data, at the module's own surface: the
-- JSONTestSuite parsing and transform files, and a round trip of the
-- benchmark corpus. Both read from the shared folder and skip without it
-- (fail without it in CI).
local T = require "testlib"
local treedoc = require "treedoc"

local JSON = debug.getregistry().JSON
local suite = T.shared_dir() .. "/JSONTestSuite"

-- Decode hands the library the text up to its first zero byte. Files of the
-- suite that hold a raw zero byte are judged on that prefix: these are the
-- ones whose prefix is JSON, with the text Decode must give for them.
local accepted_before_zero = {
  ["n_multidigit_number_then_00.json"] = "123",
}

-- Decodes text; returns nil when the result is a proper rejection (the Null
-- handle and a message), the written text when it is a proper acceptance,
-- and raises with the reason when it is neither.
local function decode(text)
  local r = table.pack(treedoc.Decode(text))
  local doc = r[1]
  if getmetatable(doc) ~= JSON then error("no JSON handle") end
  if r.n == 2 then
    if type(r[2]) ~= "string" or r[2] == "" then error("second result is not a message") end
    if tostring(doc) ~= "null" or #doc ~= 0.0 or doc[1] ~= nil then error("rejected text gave a non-null document") end
    return nil
  end
  if r.n ~= 1 then error(r.n .. " results") end
  local first = tostring(doc)
  local again = table.pack(treedoc.Decode(first))
  if again.n ~= 1 then
    error("written text does not decode again: " .. tostring(again[2]) .. ": " .. first:sub(1, 200))
  end
  local second = tostring(again[1])
  if second ~= first then error("not a fixed point: " .. first:sub(1, 200) .. " then " .. second:sub(1, 200)) end
  if #again[1] ~= #doc then error("# differs after a round trip") end
  return first
end

T.case("JSONTestSuite test_parsing: y_ accepted, n_ rejected, i_ either", function()
  local dir = suite .. "/test_parsing"
  local names = T.list_dir(dir)
  if not names then T.skip_without_shared("no JSONTestSuite at " .. dir) end
  local figures = {}
  for _, prefix in ipairs({ "y_", "n_", "i_" }) do figures[prefix] = { files = 0, accepted = 0, rejected = 0 } end
  local failures = {}
  for _, name in ipairs(names) do
    local prefix = name:sub(1, 2)
    local f = figures[prefix]
    local text = f and T.read_file(dir .. "/" .. name)
    if text then
      f.files = f.files + 1
      local ok, written = pcall(decode, text)
      if not ok then
        failures[#failures + 1] = name .. ": " .. tostring(written)
      else
        if written then f.accepted = f.accepted + 1 else f.rejected = f.rejected + 1 end
        local zero = text:find("\0", 1, true)
        local expected_text = accepted_before_zero[name]
        if zero then
          -- The whole text and its prefix must give the same result.
          local ok2, prefix_written = pcall(decode, text:sub(1, zero - 1))
          if not ok2 or prefix_written ~= written then
            failures[#failures + 1] = name .. ": Decode did not stop at the zero byte"
          end
        end
        if prefix == "y_" and not written then
          failures[#failures + 1] = name .. ": rejected"
        elseif prefix == "n_" and written and written ~= expected_text then
          failures[#failures + 1] = name .. ": accepted as " .. written:sub(1, 80)
        elseif expected_text and written ~= expected_text then
          failures[#failures + 1] = name .. ": expected " .. expected_text .. " from the text before the zero byte"
        end
      end
    end
  end
  for _, prefix in ipairs({ "y_", "n_", "i_" }) do
    local f = figures[prefix]
    print(string.format("conformance %s: %d files, %d accepted, %d rejected, 0 crashes",
                        prefix, f.files, f.accepted, f.rejected))
  end
  T.truthy(figures.y_.files > 0 and figures.n_.files > 0, "the suite has y_ and n_ files")
  if #failures > 0 then error(#failures .. " files:\n  " .. table.concat(failures, "\n  "), 0) end
end)

T.case("JSONTestSuite test_transform: every file decodes or is rejected cleanly", function()
  local dir = suite .. "/test_transform"
  local names = T.list_dir(dir)
  if not names then T.skip_without_shared("no JSONTestSuite at " .. dir) end
  local accepted, rejected, failures = 0, 0, {}
  for _, name in ipairs(names) do
    local text = T.read_file(dir .. "/" .. name)
    if text then
      local ok, written = pcall(decode, text)
      if not ok then
        failures[#failures + 1] = name .. ": " .. tostring(written)
      elseif written then
        accepted = accepted + 1
      else
        rejected = rejected + 1
      end
    end
  end
  print(string.format("transform: %d files, %d accepted, %d rejected, 0 crashes",
                      accepted + rejected, accepted, rejected))
  if #failures > 0 then error(#failures .. " files:\n  " .. table.concat(failures, "\n  "), 0) end
end)

-- A token reader for JSON text that the test trusts independently of the
-- module: strings come back decoded, numbers as Lua numbers, everything else
-- as its own text. The corpus is valid JSON, so it checks little.
local escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }

local function tokens(s)
  local i = 1
  return function()
    i = s:find("[^ \t\n\r]", i)
    if not i then return nil end
    local c = s:sub(i, i)
    if c == '"' then
      local parts, j = {}, i + 1
      while true do
        local k = assert(s:find('["\\]', j), "unterminated string")
        parts[#parts + 1] = s:sub(j, k - 1)
        if s:byte(k) == 34 then
          i = k + 1
          return "string", table.concat(parts)
        end
        local e = s:sub(k + 1, k + 1)
        if e == "u" then
          local cp = tonumber(s:sub(k + 2, k + 5), 16)
          j = k + 6
          if cp >= 0xD800 and cp < 0xDC00 and s:sub(j, j + 1) == "\\u" then
            local low = tonumber(s:sub(j + 2, j + 5), 16)
            if low >= 0xDC00 and low < 0xE000 then
              cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00)
              j = j + 6
            end
          end
          parts[#parts + 1] = utf8.char(cp)
        else
          parts[#parts + 1] = assert(escapes[e], "bad escape")
          j = k + 2
        end
      end
    end
    local number = s:match("^-?%d[%d.eE+-]*", i)
    if number then
      i = i + #number
      return "number", assert(tonumber(number), number)
    end
    local word = s:match("^%a+", i) or c
    i = i + #word
    return word, word
  end
end

-- Compares two texts token by token; returns nil or where they differ.
local function same_document(original, written)
  local a, b = tokens(original), tokens(written)
  local count = 0
  while true do
    local ka, va = a()
    local kb, vb = b()
    count = count + 1
    if ka == nil and kb == nil then return nil end
    -- Numbers by value: 1E2 and 100.0 are one number; integers compare
    -- exactly, and a float with an integer's value matches it.
    if ka ~= kb or va ~= vb then
      return string.format("token %d: %s %s against %s %s",
                           count, tostring(ka), tostring(va), tostring(kb), tostring(vb))
    end
  end
end

T.case("corpus: tostring(Decode(text)) keeps every value and order, and is a fixed point", function()
  local dir = T.shared_dir() .. "/corpus"
  local names = T.list_dir(dir)
  local files = 0
  for _, name in ipairs(names or {}) do
    if name:match("%.json$") then
      local text = assert(T.read_file(dir .. "/" .. name))
      local zero = text:find("\0", 1, true)
      if zero then text = text:sub(1, zero - 1) end
      local doc, err = treedoc.Decode(text)
      T.eq(err, nil, name)
      local first = tostring(doc)
      local again = treedoc.Decode(first)
      T.eq(tostring(again), first, name .. " decodes again to the same text")
      T.eq(#again, #doc, name .. " #")
      local diff = same_document(text, first)
      if diff then error(name .. ": " .. diff, 0) end
      files = files + 1
    end
  end
  if files == 0 then T.skip_without_shared("no corpus at " .. dir) end
  print(string.format("corpus: %d files round trip", files))
end)

T.finish()
