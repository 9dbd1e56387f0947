-- demo.lua: a button script, run against the emulated host.
--
-- It reads its button set from buttons.json (next to this file) with
-- treedoc, puts the buttons on the message-window button bar with
-- toolstrip, changes one, simulates a click and reads it through
-- CustomButtonClickData, removes a button and shows how failures look.
--
--   LUA_CPATH="$PWD/build/Scripts/?.so;;" lua5.3 demo/demo.lua

local treedoc = require "treedoc"      -- JSON documents
local toolstrip = require "toolstrip"  -- the button bar; also sets the global CustomButtonClickData
local hostemu = require "hostemu"      -- the emulated host: the bar, icons and clicks

-- The folder of this script, taken from the chunk's own file name (or from
-- arg[0]), so the demo runs from any working directory.
local function script_folder()
  local source = debug.getinfo(1, "S").source
  local path = source:sub(1, 1) == "@" and source:sub(2) or (arg and arg[0]) or ""
  return path:match("^(.*[/\\])") or ""
end

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("a")
  f:close()
  return text
end

-- Decodes a JSON file, or raises with where and why it is not JSON. Decode
-- gives a second result only for text that is not JSON: the message, with
-- the 0-based byte offset where the text stopped being JSON. The line and
-- column (1-based, in bytes) help find that place in an editor.
local function decode_file(path)
  local text = read_file(path)
  local doc, err = treedoc.Decode(text)
  if err then
    local before = text:sub(1, tonumber(err:match("at byte (%d+)")))
    local line = select(2, before:gsub("\n", "")) + 1
    local column = #before:match("[^\n]*$") + 1
    error(string.format("%s:%d:%d: %s", path, line, column, err), 0)
  end
  return doc
end

-- Every button service answers with an integer: 0 for success and a code
-- of its own for each failure. hostemu.results names them.
local result_names = {}
for name, code in pairs(hostemu.results) do result_names[code] = name end

local function show(call, result)
  print(string.format("  %-26s -> %s (%s)", call, tostring(result), result_names[result] or "?"))
end

local function print_bar(title)
  local bar = hostemu.bar()
  print(string.format("%s: %d button(s)", title, #bar))
  for i, b in ipairs(bar) do
    local tooltip = b.Tooltip and ('"' .. b.Tooltip .. '"') or "(none)"
    print(string.format("  %d. %s/%d  icon %-7s flags %d  tooltip %s",
                        i, b.Module, b.ButtonID, b.IconName or "-", b.Flags, tooltip))
  end
end

-- 1. The button set, as a JSON document. Members are read by name; an array
-- element by its position. Numbers come back as floats (1.0), which
-- toolstrip accepts as long as they are integral.
local config = decode_file(script_folder() .. "buttons.json")
local module, buttons = config.module, config.buttons
assert(type(module) == "string" and buttons, 'buttons.json needs a "module" name and a "buttons" array')

print(string.format("Adding %d buttons of module '%s':", #buttons, module))
for i = 1, #buttons do
  local b = buttons[i]
  local id = math.tointeger(b.id)
  show(string.format("AddButton %s/%d", module, id), toolstrip.AddButton{
    Module = module,                        -- required
    ButtonID = id,                          -- required
    Tooltip = b.tooltip,                    -- optional: nil means no tooltip
    Flags = b.flags,                        -- optional: nil counts as 0
    Icon = b.icon and hostemu.icon(b.icon), -- optional: an icon handle from the host
  })
end

-- 2. ModifyButton takes the same table: Module and ButtonID pick the button,
-- and its tooltip, flags and icon are replaced (a field left out is cleared).
print("Changing button 2:")
show("ModifyButton " .. module .. "/2", toolstrip.ModifyButton{
  Module = module, ButtonID = 2, Tooltip = "Send the report now", Flags = 3, Icon = hostemu.icon("report"),
})
print_bar("The bar")

-- 3. A click reaches the script as a pointer to the host's click record.
-- hostemu.click plays the user clicking button 2 in the chat with contact
-- 42 (click flags 1); CustomButtonClickData wraps the pointer in a view.
local view = CustomButtonClickData(hostemu.click(module, 2, 42, 1))
-- Members written one by one into an empty document keep the order they
-- were written in (Encode of a table would take Lua's table order).
local click = treedoc.Encode{}
for _, key in ipairs{ "Module", "ButtonID", "hContact", "Flags" } do click[key] = view[key] end
-- tostring of a document gives its JSON text.
print("Click view as JSON: " .. tostring(click))

-- 4. Taking a button away needs only its module name and id.
print("Removing button 1:")
show("RemoveButton " .. module .. "/1", toolstrip.RemoveButton(module, 1))
print_bar("The bar")

-- 5. How failures look. A service that refuses answers with its code; the
-- bar is unchanged.
print("Failing calls:")
show("AddButton " .. module .. "/2 again", toolstrip.AddButton{ Module = module, ButtonID = 2 })
show("RemoveButton " .. module .. "/1 again", toolstrip.RemoveButton(module, 1))
-- A call without a table calls no service and returns a light userdata
-- holding null: it is true in a condition, so test for a number.
local soft = toolstrip.AddButton(module)
print("  AddButton without a table  -> a " .. type(soft) .. ", not a result code (no service called)")
-- A missing or wrong required field raises an argument error (-1 for a field).
local ok, err = pcall(toolstrip.AddButton, { Module = module })
print("  AddButton without ButtonID -> error: " .. tostring(not ok and err))
