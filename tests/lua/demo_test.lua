-- The demo script (demo/demo.lua): it runs to the end, prints what it does
-- in order, leaves the bar as it says, and leaks no host memory.
local T = require "testlib"
local he = require "hostemu"
local treedoc = require "treedoc"

local here = debug.getinfo(1, "S").source:sub(2):match("^(.*[/\\])") or ""
local demo_path = here .. "../../demo/demo.lua"

-- Lines the demo prints, in this order; each is the start of a line, with
-- runs of spaces shown as one.
local expected_lines = {
  "Adding 3 buttons of module 'demo':",
  "AddButton demo/1 -> 0 (OK)",
  "AddButton demo/2 -> 0 (OK)",
  "AddButton demo/3 -> 0 (OK)",
  "ModifyButton demo/2 -> 0 (OK)",
  "The bar: 3 button(s)",
  '1. demo/1 icon wave flags 0 tooltip "Say hello"',
  '2. demo/2 icon report flags 3 tooltip "Send the report now"',
  '3. demo/3 icon globe flags 2 tooltip "Grüße – UTF-8 tooltips work"',
  "Click view as JSON: {",
  "RemoveButton demo/1 -> 0 (OK)",
  "The bar: 2 button(s)",
  '1. demo/2 icon report flags 3 tooltip "Send the report now"',
  '2. demo/3 icon globe flags 2 tooltip "Grüße – UTF-8 tooltips work"',
  "AddButton demo/2 again -> 1 (DUPLICATE)",
  "RemoveButton demo/1 again -> 2 (NOT_FOUND)",
  "AddButton without a table -> a userdata, not a result code",
  "AddButton without ButtonID -> error: bad argument #-1 to ",
}

-- Runs the demo with print captured; returns its output lines (spaces
-- collapsed and trimmed). With `buttons`, the demo reads that text as its
-- buttons.json.
local function run_demo(load_demo, buttons)
  local lines = {}
  local env = setmetatable({}, { __index = _G })
  env.arg = { [0] = demo_path }
  if buttons then
    env.io = setmetatable({ open = function(path, mode)
      if not path:match("buttons%.json$") then return io.open(path, mode) end
      return { read = function() return buttons end, close = function() return true end }
    end }, { __index = io })
  end
  env.print = function(...)
    local parts = table.pack(...)
    for i = 1, parts.n do parts[i] = tostring(parts[i]) end
    local text = table.concat(parts, "\t", 1, parts.n)
    for line in (text .. "\n"):gmatch("(.-)\n") do
      lines[#lines + 1] = line:gsub("%s+", " "):match("^%s*(.-)%s*$")
    end
  end
  local chunk = assert(load_demo(env))
  local ok, err = xpcall(chunk, debug.traceback)
  if not ok then
    error("the demo failed: " .. tostring(err) .. "\noutput so far:\n  " .. table.concat(lines, "\n  "), 0)
  end
  return lines
end

local function check_output(lines)
  local at = 0
  for _, want in ipairs(expected_lines) do
    local found
    for i = at + 1, #lines do
      if lines[i]:sub(1, #want) == want then found = i break end
    end
    if not found then
      error(string.format("no line starting %q after line %d of the output:\n  %s", want, at,
                          table.concat(lines, "\n  ")), 0)
    end
    at = found
  end
  -- The click line carries the view's four fields as JSON text.
  for _, line in ipairs(lines) do
    local text = line:match("^Click view as JSON: (.*)$")
    if text then
      local click = treedoc.Decode(text)
      T.eq(#click, 4.0, "members of the click JSON")
      T.eq(click.Module, "demo")
      T.eq(click.ButtonID, 2.0)
      T.eq(click.hContact, 42.0)
      T.eq(click.Flags, 1.0)
    end
  end
end

local function read_demo()
  local text = T.read_file(demo_path)
  T.truthy(text, "demo/demo.lua is readable at " .. demo_path)
  return text
end

local loaders = {
  { "from its file, found through the chunk name", function(env) return loadfile(demo_path, "t", env) end },
  { "from text without a file name, found through arg[0]",
    function(env) return load(read_demo(), "=demo", "t", env) end },
}

for _, loader in ipairs(loaders) do
  T.case("the demo runs " .. loader[1], function()
    he.reset()
    collectgarbage()
    collectgarbage()
    local base = he.live_blocks()
    check_output(run_demo(loader[2]))

    -- The bar as the demo left it.
    local bar = he.bar()
    T.eq(#bar, 2, "buttons left on the bar")
    T.eq(bar[1].Module, "demo")
    T.eq(bar[1].ButtonID, 2)
    T.eq(bar[1].Tooltip, "Send the report now")
    T.eq(bar[1].Flags, 3)
    T.eq(bar[1].IconName, "report")
    T.eq(bar[2].ButtonID, 3)
    T.eq(bar[2].Tooltip, "Grüße – UTF-8 tooltips work")
    T.eq(bar[2].IconName, "globe")

    -- Once the bar is cleared and the demo's documents collected, all the
    -- host memory it took is back.
    he.reset()
    collectgarbage()
    collectgarbage()
    T.eq(he.live_blocks(), base, "host blocks after the demo")
  end)
end

-- A buttons.json that is not JSON stops the demo before any button is
-- added, with the file, the line and column, and Decode's own message.
T.case("the demo stops at a broken buttons.json with where and why", function()
  local cases = {
    { '{\n  "module": "demo",\n  "buttons": [ { "id": 1 "tooltip": "x" } ]\n}\n', 3, 26, 47, "expected " },
    { '{"module": "demo", "buttons": [', 1, 32, 31, "unexpected end of text" },
    { '', 1, 1, 0, "unexpected end of text" },
  }
  for _, c in ipairs(cases) do
    local text, line, column, offset, why = c[1], c[2], c[3], c[4], c[5]
    he.reset()
    collectgarbage()
    collectgarbage()
    local base, calls = he.live_blocks(), he.calls("add")
    local ok, err = pcall(run_demo, function(env) return loadfile(demo_path, "t", env) end, text)
    T.eq(ok, false, "the demo fails for " .. string.format("%q", text))
    local want = string.format("buttons.json:%d:%d: invalid JSON at byte %d: %s", line, column, offset, why)
    T.truthy(err:find(want, 1, true), "the demo's error has\n  " .. want .. "\nin\n  " .. err)
    T.eq(he.calls("add"), calls, "no button added")
    T.eq(#he.bar(), 0, "buttons on the bar")
    collectgarbage()
    collectgarbage()
    T.eq(he.live_blocks(), base, "host blocks after the demo")
  end
end)

T.finish()
