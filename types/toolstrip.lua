---@meta toolstrip
-- Lua language server annotations for the toolstrip module (message-window
-- buttons) and the global CustomButtonClickData it sets.
-- tests/lua/types_test.lua checks these names against the built module.

---A button as the script describes it. It is known by the pair (`Module`,
---`ButtonID`); module names compare byte for byte. Fields are read with
---ordinary indexing (a metatable's `__index` works); texts end at their first
---zero byte.
---@class toolstrip.Button
---@field Module string|number the script's module name (a number is taken in its string form)
---@field ButtonID number the button's id within the module: an integer, or a float with an integral value (`2^32 + 5`, a member read `1.0`); its low 32 bits are stored
---@field Flags? number an integer or an integral float; low 32 bits; 0 when absent or not integral
---@field Tooltip? string|number shown by the host (in UTF-16; a number in its string form); absent: no tooltip
---@field Icon? lightuserdata|userdata an icon handle of the host (`hostemu.icon`); a full userdata is passed as its address; absent: no icon

---What a button service answers: an integer, handed on unchanged. The codes
---of the emulated host's services are named here (`hostemu.results` names
---them too); a real host's services may answer with other integers.
---@alias toolstrip.Result
---| 0 # OK: done
---| 1 # DUPLICATE: add: a button with that key is already on the bar
---| 2 # NOT_FOUND: modify, remove: no button with that key on the bar
---| 3 # BAD_DESCRIPTOR: the service got no usable descriptor (toolstrip never sends one)
---| 4 # BAD_ARGUMENT: add: the reserved argument was not 0 (toolstrip always passes 0)
---| 5 # NO_MEMORY: the host ran out of memory; the bar is unchanged
---| integer # any other code of the host's services

---@class toolstriplib
local toolstrip = {}

---Puts a button on the message-window button bar.
---
---**Soft result:** when `button` is not a table no service is called and the
---result is a null light userdata, not a number. It is true in a condition:
---test `r == 0`, never `if r then`.
---
---Raises for a missing or non-string `Module`, a missing or non-integral
---`ButtonID` (`bad argument #-1`), and `not enough memory`.
---@param button toolstrip.Button
---@return toolstrip.Result|lightuserdata result
function toolstrip.AddButton(button) end

---Changes the button (`Module`, `ButtonID`): its tooltip, flags and icon are
---replaced by the table's; a field left out is cleared. Same checks and soft
---result as `AddButton`.
---@param button toolstrip.Button
---@return toolstrip.Result|lightuserdata result
function toolstrip.ModifyButton(button) end

---Takes the button (`module`, `id`) off the bar.
---@param module string|number the module name (a number is taken in its string form)
---@param id number the button id: an integer or an integral float (low 32 bits used)
---@return toolstrip.Result result
function toolstrip.RemoveButton(module, id) end

---A read-only view of a click record: a full userdata with the metatable
---`CustomButtonClickData`. Every read (`__index`) reads the record at that
---moment; assigning to a field raises. Other keys read nil.
---@class toolstrip.ClickView
---@field Module? string the module name, a fresh string on every read; nil when the record has none
---@field ButtonID integer 0 ... 4294967295
---@field hContact integer the contact handle, 0 ... 4294967295
---@field Flags integer 0 ... 4294967295

---Wraps the click record the host hands over (a light userdata, or a full
---userdata of at least 40 bytes, which the view keeps alive) in a read-only
---view. Anything else (nil, a null pointer, a smaller block, other types)
---gives nil. Set as a global by `require "toolstrip"`.
---
---```lua
---local view = CustomButtonClickData(record)
---if view then print(view.Module, view.ButtonID, view.hContact, view.Flags) end
---```
---@param record lightuserdata|userdata
---@return toolstrip.ClickView? view
function CustomButtonClickData(record) end

return toolstrip
