---@meta treedoc
-- Lua language server annotations for the treedoc module (JSON documents).
-- tests/lua/types_test.lua checks these names against the built module.

---A JSON document: a full userdata with the metatable `JSON`. It lives until
---Lua collects its handle.
---
---* `doc.name`, `doc[i]` (`__index`): a string member reads as a string (zero
---  bytes included), a boolean as a boolean, null and missing members as nil.
---  A number reads as a float of its value (`7` -> `7.0`), except an integer
---  beyond 2^53 in magnitude, which reads as an integer; written back, a
---  float stays a float (`d.n = d.n + 1` writes `8.0`): store
---  `math.tointeger(x)` where the JSON must hold an integer. An array or object
---  member reads as a new, independent document: changing it leaves this one
---  as it is. In an array, `doc[i]` (1-based) is the i-th element.
---* `doc.name = value` (`__newindex`): a table is converted as by `Encode`,
---  a string, number, boolean or document stored as itself, nil as null; an
---  existing member is replaced, a new one appended, so members keep the
---  order they were written in. A value with no JSON form (a function, a
---  thread, a light or foreign userdata) leaves an existing member as it is
---  and stores null under a new name.
---  `doc[#doc + 1] = v` appends to an array; an empty array takes a named
---  member by becoming an object. A named write into a non-empty array, a
---  write into a scalar or null document and a key that is neither a string
---  nor a number raise errors.
---* `#doc` (`__len`): the number of members or elements, as a float (`0.0`
---  for a scalar or null document).
---* `tostring(doc)` (`__tostring`): compact JSON text in document order.
---* `__gc` releases the document; called by hand, it leaves the handle an
---  empty null document.
---
---Member names are byte strings and keep their zero bytes. The member type
---below is what a read gives; a write takes more (a table, converted as by
---`Encode`), which an editor checking assignments may flag.
---@class JSON
---@field [string] JSON|string|number|boolean|nil
---@field [number] JSON|string|number|boolean|nil
---@operator len: number

---@class treedoclib
local treedoc = {}

---Parses JSON text (top-level scalars too, nesting up to 1000 levels); the
---text ends at its first zero byte.
---
---Text that is not JSON gives a null document **and a second result**, the
---message `"invalid JSON at byte N: why"`:
---
---```lua
---local doc, err = treedoc.Decode(text)
---if err then error(err) end
---```
---@param text string
---@return JSON doc the document; a null document when the text is not JSON
---@return string? err only when the text is not JSON: where and why it stopped being JSON
---@nodiscard
function treedoc.Decode(text) end

---Turns a Lua table into a document. A table whose keys are all numbers (or
---numeric strings) becomes an array in ascending order of its keys, compared
---by value (`{[10] = "a", [2] = "b"}` gives `["b","a"]`; gaps are closed),
---any other an object.
---Integers stay integers, floats doubles, strings keep their zero bytes, a
---`JSON` handle is stored as a copy of its document. A table entry with no
---JSON form (a function, a thread, a light or foreign userdata) becomes an
---empty object.
---
---Raises for a key that is neither a string nor a number, a table that
---contains itself, and nesting deeper than 1000 levels.
---@param value table
---@return JSON doc
---@nodiscard
function treedoc.Encode(value) end

return treedoc
