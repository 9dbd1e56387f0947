---@meta hostemu
-- Lua language server annotations for hostemu, the emulated host that scripts,
-- tests and the demo run against outside the messaging client.
-- tests/lua/types_test.lua checks these names against the built module.

---One button of the bar, as the host holds it.
---@class hostemu.BarButton
---@field Module string
---@field ButtonID integer
---@field Flags integer
---@field Tooltip? string in UTF-8; nil for no tooltip
---@field Icon? lightuserdata only when the button has an icon
---@field IconName? string only when the icon came from `hostemu.icon`

---The fields of a free-standing click record; every one optional (0, or no
---module name).
---@class hostemu.RecordFields
---@field Module? string
---@field ButtonID? integer
---@field hContact? integer
---@field Flags? integer

---A button service of the host.
---@alias hostemu.Service "add"|"modify"|"remove"

---The button services' result codes by name (see `toolstrip.Result`).
---@class hostemu.Results
---@field OK integer 0
---@field DUPLICATE integer 1
---@field NOT_FOUND integer 2
---@field BAD_DESCRIPTOR integer 3
---@field BAD_ARGUMENT integer 4
---@field NO_MEMORY integer 5

---@class hostemulib
---@field results hostemu.Results the result codes by name
local hostemu = {}

---The bar, in order.
---@return hostemu.BarButton[] buttons
---@nodiscard
function hostemu.bar() end

---An icon handle for `name`: the same handle for the same name, valid until
---the state closes.
---@param name string
---@return lightuserdata icon
---@nodiscard
function hostemu.icon(name) end

---Simulates the user clicking the button (`module`, `id`), which must be on
---the bar (else the error `no button ID of module 'M' on the bar`). The record
---stays valid until the state closes.
---@param module string
---@param id integer
---@param contact? integer the contact handle; 0 when absent
---@param flags? integer 0 when absent
---@return lightuserdata record the click record, for `CustomButtonClickData`
function hostemu.click(module, id, contact, flags) end

---A free-standing click record as a full userdata, not tied to the bar.
---@param fields hostemu.RecordFields
---@return userdata record
---@nodiscard
function hostemu.record(fields) end

---A zero-filled full userdata of `size` bytes (a view of a small block, or a
---full userdata as `Icon`).
---@param size integer not negative
---@return userdata block
---@nodiscard
function hostemu.block(size) end

---The address `p` stands for, as an integer (0 for a null light userdata):
---the value a descriptor's pointer field holds for it. Compare addresses with
---this rather than with the text of `tostring`, which each C runtime writes
---its own way.
---@param p lightuserdata|userdata
---@return integer address
---@nodiscard
function hostemu.address(p) end

---Takes every button off the bar and releases what the host held for them.
function hostemu.reset() end

---The number of host memory blocks allocated now (for leak checks): those the
---bar holds for its buttons and those of every document not yet collected,
---so it stays above its start after every button is removed until the
---documents are collected (`collectgarbage()` before each count). Icons and
---click records are Lua memory, not counted; they live until the state
---closes.
---@return integer count
---@nodiscard
function hostemu.live_blocks() end

---The number of host memory bytes allocated now (for bounds on growth).
---@return integer bytes
---@nodiscard
function hostemu.live_bytes() end

---The number of host memory bytes this thread has allocated so far, releases
---not subtracted (the difference over a loop bounds the work it did).
---@return integer bytes
---@nodiscard
function hostemu.allocated_bytes() end

---Makes the n-th host allocation from now fail (1: the next one); 0 turns it
---off.
---@param n integer not negative
function hostemu.fail_allocation(n) end

---How many times the service has been called.
---@param service hostemu.Service
---@return integer count
---@nodiscard
function hostemu.calls(service) end

---What the service got in its latest call: the descriptor's 56 bytes, the
---module name it pointed at, and the tooltip as raw UTF-16 units (native byte
---order); nil for what was not there, and just nil before the first call.
---
---```lua
---local bytes = hostemu.last_descriptor("add")
---local flags = string.unpack("=I4", bytes, 37)   -- offset 36
---```
---@param service hostemu.Service
---@return string? bytes
---@return string? module
---@return string? tooltip
---@nodiscard
function hostemu.last_descriptor(service) end

return hostemu
