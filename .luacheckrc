-- luacheck (bash run.sh lint) over tests/, demo/ and bench/. types/ stays
-- out: its files are language server stubs, empty functions that never run.
std = "lua53"
max_line_length = 120
codes = true

-- The function that toolstrip sets as a global when it loads.
read_globals = { "CustomButtonClickData" }

-- This test takes it away and loads the module again to see it come back.
files["tests/lua/toolstrip_module_test.lua"] = { globals = { "CustomButtonClickData" } }
