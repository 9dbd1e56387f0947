-- The Lua examples of the documentation, run against the built modules:
-- every ```lua block of README.md and docs/*.md runs without error, prints
-- what its "-->" comments say, and leaves no host memory behind. A block
-- whose first line is "-- not run" is skipped; shell, JSON and output
-- blocks are fenced under other names and are not read.
local T = require "testlib"
local hostemu = require "hostemu"

local here = debug.getinfo(1, "S").source:sub(2):match("^(.*[/\\])") or ""
local root = here .. "../../"

-- The ```lua blocks of a Markdown text: { line = first code line, code,
-- expect = { [line] = {texts...} } }. A "--> text" comment is what the
-- print on its line prints; on a line of its own it belongs to the code
-- line above it.
local function lua_blocks(text)
  local blocks, block = {}, nil
  local n, last_code = 0, nil
  for line in (text:gsub("\r\n", "\n") .. "\n"):gmatch("(.-)\n") do
    n = n + 1
    if block then
      if line:match("^%s*```%s*$") then
        blocks[#blocks + 1] = block
        block = nil
      else
        block.lines[#block.lines + 1] = line:sub(#block.indent + 1)
        local alone = line:match("^%s*%-%->%s?(.*)$")
        local trailing = not alone and line:match("%-%->%s?(.*)$")
        local target = alone and last_code or n
        if alone or trailing then
          block.expect[target] = block.expect[target] or {}
          table.insert(block.expect[target], alone or trailing)
        end
        if not alone and not line:match("^%s*$") then last_code = n end
      end
    else
      local indent = line:match("^(%s*)```lua%s*$")
      if indent then
        block = { line = n + 1, indent = indent, lines = {}, expect = {} }
        last_code = nil
      end
    end
  end
  if block then error("a ```lua block opened at line " .. (block.line - 1) .. " is not closed", 0) end
  return blocks
end

local function squeeze(s)
  return (s:gsub("%s+", " "):match("^%s*(.-)%s*$"))
end

-- Runs one block as its own chunk, with line numbers of the Markdown file,
-- and returns what each line printed.
local function run_block(path, block)
  local printed = {}
  local env = setmetatable({}, { __index = _G })
  env.print = function(...)
    local parts = table.pack(...)
    for i = 1, parts.n do parts[i] = tostring(parts[i]) end
    local line = debug.getinfo(2, "l").currentline
    printed[line] = printed[line] or {}
    table.insert(printed[line], table.concat(parts, "\t", 1, parts.n))
  end
  local code = string.rep("\n", block.line - 1) .. table.concat(block.lines, "\n")
  local chunk = assert(load(code, "@" .. path, "t", env))
  local ok, err = xpcall(chunk, debug.traceback)
  if not ok then error(err, 0) end
  return printed
end

local function check_output(path, block, printed)
  local lines = {}
  for line in pairs(block.expect) do lines[#lines + 1] = line end
  table.sort(lines)
  for _, line in ipairs(lines) do
    local want, got = block.expect[line], printed[line] or {}
    if #got ~= #want then
      error(string.format("%s:%d: %d line(s) printed where the comments say %d:\n  %s", path, line, #got,
                          #want, table.concat(got, "\n  ")), 0)
    end
    for i = 1, #want do
      if squeeze(got[i]) ~= squeeze(want[i]) then
        error(string.format("%s:%d: printed\n  %s\nwhere the comment says\n  %s", path, line, got[i], want[i]), 0)
      end
    end
  end
end

local files = { "README.md" }
for _, name in ipairs(T.list_dir(root .. "docs") or {}) do
  if name:match("%.md$") then files[#files + 1] = "docs/" .. name end
end

for _, path in ipairs(files) do
  local text = T.read_file(root .. path)
  T.case(path .. " is readable", function() T.truthy(text, root .. path .. " is readable") end)
  local ok, blocks = pcall(lua_blocks, text or "")
  if not ok then
    T.case(path .. " has well-formed blocks", function() error(path .. ": " .. blocks, 0) end)
    blocks = {}
  end
  if path == "README.md" then
    T.case("README.md has Lua examples", function() T.truthy(#blocks > 0, "a ```lua block in README.md") end)
  end
  for _, block in ipairs(blocks) do
    if block.lines[1] and block.lines[1]:match("^%-%- not run%s*$") then goto continue end
    T.case(string.format("%s: the example at line %d", path, block.line), function()
      hostemu.reset()
      hostemu.fail_allocation(0)
      T.settle()
      local base = hostemu.live_blocks()
      check_output(path, block, run_block(path, block))
      hostemu.reset()
      hostemu.fail_allocation(0)
      T.settle()
      T.eq(hostemu.live_blocks(), base, path .. ":" .. block.line .. ": host blocks after the example")
    end)
    ::continue::
  end
end

T.finish()
