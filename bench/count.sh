#!/usr/bin/env bash
# Instructions per call of the small-message rows (decode, decode + read,
# Encode + tostring) for treedoc, lua-cjson and the floor of each, counted
# by callgrind: the figures a shared machine cannot move, beside the times
# of bench/run.sh. Builds build-bench as run.sh does (run that once first).
#   bash bench/count.sh
# Each row is (count of N calls - count of the same set-up with none) / N.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
need_packages valgrind lua5.3 lua-cjson lua-dkjson

export LUA_CPATH="$PWD/build-bench/Scripts/?.so;;"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lua5.3 bench/lua_bench.lua --count-list > "$work/list"

# One callgrind run: prints "<key> <instructions>".
count() {
  local key=$1; shift
  local out="$work/$key.log"
  valgrind --tool=callgrind --callgrind-out-file=/dev/null lua5.3 bench/lua_bench.lua --count "$@" 2> "$out" >/dev/null
  echo "$key $(grep -o 'Collected : [0-9]*' "$out" | grep -o '[0-9]*$')"
}
export -f count
export work

jobs=()
while IFS=$'\t' read -r index bytes _ _ _ _; do
  n=20000
  if (( bytes > 2000 )); then n=1000; elif (( bytes > 500 )); then n=4000; fi
  jobs+=("$index.base $n treedoc decode $index 0")
  for lib in treedoc cjson floor; do
    for op in decode read encode; do jobs+=("$index.$lib.$op $n $lib $op $index $n"); done
  done
  jobs+=("$index.module.read $n module read $index $n")
done < "$work/list"

printf '%s\n' "${jobs[@]}" |
  xargs -P "$(nproc)" -L 1 bash -c 'key=$0 n=$1; shift; echo "$(count "$key" "$@") $n"' > "$work/counts"

lua5.3 - "$work/list" "$work/counts" <<'LUA'
local list, counts = {}, {}
for line in io.lines(arg[1]) do
  local i, bytes, g1, g2, g3, label = line:match("^(%d+)\t(%d+)\t(%S+)\t(%S+)\t(%S+)\t(.*)$")
  list[#list + 1] = { i = i, bytes = tonumber(bytes), goals = { tonumber(g1), tonumber(g2), tonumber(g3) }, label = label }
end
for line in io.lines(arg[2]) do
  local key, total, n = line:match("^(%S+) (%d+) (%d+)$")
  counts[key] = { total = tonumber(total), n = tonumber(n) }
end
print("Instructions per call (callgrind; the set-up's count taken off), small messages; x: cjson/treedoc, the")
print("goal's ratio, which the count meets or not, and, where not, whether the floor's count is above the goal's")
print("(decode + read: the sum of its parts' floors / the least module's, bench_floor's reader; the larger decides):")
print()
print("| message | bytes | operation | treedoc | cjson | floor | x | goal |")
print("|---|---:|---|---:|---:|---:|---:|---|")
local names = { decode = "decode", read = "decode + read", encode = "Encode + tostring" }
for _, m in ipairs(list) do
  local base = counts[m.i .. ".base"].total
  for k, op in ipairs({ "decode", "read", "encode" }) do
    local per = {}
    for _, lib in ipairs({ "treedoc", "cjson", "floor" }) do
      local c = counts[m.i .. "." .. lib .. "." .. op]
      per[lib] = (c.total - base) / c.n
    end
    -- decode + read has a second floor, the least module's; the larger decides
    local module, parts = "", per.floor
    if op == "read" then
      local c = counts[m.i .. ".module.read"]
      local walked = (c.total - base) / c.n
      module = string.format(" / %.0f", walked)
      per.floor = math.max(per.floor, walked)
    end
    local x = per.cjson / per.treedoc
    local need, mark = m.goals[k], "-"
    if need then
      if x >= need then
        mark = string.format(">= %.1fx: met", need)
      else
        local target = per.cjson / need
        mark = string.format(">= %.1fx: NOT met; floor %s the goal's %.0f", need,
                             per.floor > target and "above" or "below", target)
      end
    end
    print(string.format("| %s | %d | %s | %.0f | %.0f | %s%s | %.2fx | %s |", m.label, m.bytes, names[op],
                        per.treedoc, per.cjson, op == "read" and string.format("%.0f", parts) or
                        string.format("%.0f", per.floor), module, x, mark))
  end
end
LUA
