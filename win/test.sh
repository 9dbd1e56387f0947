#!/usr/bin/env bash
# Runs the Lua-level tests (tests/lua/*_test.lua) with the Windows lua.exe
# under Wine against the DLLs in BUILD_DIR/Scripts, and the cross-built
# GoogleTest programs in BUILD_DIR/tests when there are any. lua.exe runs
# from BUILD_DIR/Program, where the host's libraries and the C++ runtime are,
# without PATH, so the modules load as they would in the host. A test file
# fails on a failed case, a crash, a hang or a missing result line; the
# closing lines add up all files.
#   bash win/test.sh BUILD_DIR [FILE_test.lua...]   (default: all of tests/lua)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:?usage: win/test.sh BUILD_DIR [FILE_test.lua...]}")
shift
scripts=$build/Scripts
program=$build/Program
lua_exe=$program/lua.exe
probe=$build/win/kes_crash_probe.exe
shared=$(realpath -m "$root/../shared")
logs=$build/test-logs
per_test_timeout=${KES_WINE_TEST_TIMEOUT:-600}

winpath() { printf 'Z:%s' "${1//\//\\}"; }  # Unix path -> Wine's Z: drive

# Wine without a debugger (a crash must end the process with a failing
# status instead of starting winedbg and exiting 0), without Mono/Gecko
# installers, quiet, and with its prefix inside the build folder.
export WINEPREFIX=$build/wine-prefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
unset WINEPATH

for f in "$lua_exe" "$probe"; do
  [ -f "$f" ] || { echo "wine: $f is missing (run win/run.sh)"; exit 1; }
done

# One persistent server for the whole run, or every process pays for
# Wine's start-up; it is ours, so it is ended on the way out.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k </dev/null >/dev/null 2>&1; wineserver -w </dev/null >/dev/null 2>&1' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine: creating the prefix in $WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
fi

# A crash has to fail a test, so the set-up is proven before anything runs.
timeout -k 10 120 wine "$probe" </dev/null >/dev/null 2>&1
probe_rc=$?
if [ $probe_rc -eq 0 ] || [ $probe_rc -eq 124 ] || [ $probe_rc -eq 137 ]; then
  echo "wine: a crashing program ended with status $probe_rc here, so crashes would go unseen; stopping"
  exit 1
fi
echo "wine: a crash ends with status $probe_rc, as it must"

rm -rf "$logs"
mkdir -p "$logs"

run_one() {  # run_one NAME COMMAND... ; writes NAME.log and NAME.rc
  local name=$1; shift
  timeout -k 10 "$per_test_timeout" "$@" </dev/null >"$logs/$name.log" 2>&1
  echo $? >"$logs/$name.rc"
}

names=()
export LUA_CPATH LUA_PATH KES_SHARED_DIR
LUA_CPATH="$(winpath "$scripts")\\?.dll"
LUA_PATH="$(winpath "$root/tests/lua")\\?.lua;;"
KES_SHARED_DIR=$(winpath "$shared")
cd "$root/tests/lua"
maxjobs=$(nproc)
lua_tests=("$@")
(( ${#lua_tests[@]} )) || lua_tests=("$root"/tests/lua/*_test.lua)
for src in "${lua_tests[@]}"; do
  src=$(realpath "$src")
  [ -e "$src" ] || continue
  name=lua.$(basename "$src" .lua)
  names+=("$name")
  while (( $(jobs -rp | wc -l) >= maxjobs )); do wait -n; done
  run_one "$name" wine "$lua_exe" "$(winpath "$src")" &
done
gtests=()
(( $# )) || gtests=("$build"/tests/*_test.exe)
for exe in "${gtests[@]}"; do
  [ -e "$exe" ] || continue
  name=gtest.$(basename "$exe" .exe)
  names+=("$name")
  while (( $(jobs -rp | wc -l) >= maxjobs )); do wait -n; done
  # The test programs are not the host: they find kes_*.dll through PATH.
  (cd "$build/tests" && export WINEPATH="$(winpath "$program")" && run_one "$name" wine "$exe" --gtest_brief=1) &
done
wait

passed=0 failed=0 skipped=0 bad_files=0 lua_files=0 gtest_cases=0
for name in "${names[@]}"; do
  rc=$(cat "$logs/$name.rc")
  log=$logs/$name.log
  tr -d '\r' <"$log" >"$log.txt" && mv "$log.txt" "$log"
  p=0 f=0 s=0 counted=0
  if [[ $name == lua.* ]]; then
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n1)
    if [ -n "$line" ]; then
      counted=1
      p=$(sed -E 's/^([0-9]+) passed.*/\1/' <<<"$line")
      f=$(sed -E 's/^[0-9]+ passed, ([0-9]+) failed.*/\1/' <<<"$line")
      s=$(sed -nE 's/.*, ([0-9]+) skipped.*/\1/p' <<<"$line"); s=${s:-0}
    fi
    lua_files=$((lua_files + 1))
  else
    # GoogleTest in brief mode: "[==========] N tests from M test suites
    # ran.", "[  PASSED  ] N tests." and "[  SKIPPED ] N tests."; it prints
    # no count of failures, so they are what ran and neither passed nor
    # skipped.
    ran=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$log" | tail -n1)
    p=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -n1)
    s=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?[.,].*/\1/p' "$log" | tail -n1)
    if [ -n "$ran" ] && [ -n "$p" ]; then
      counted=1
      s=${s:-0}
      f=$((ran - p - s))
      gtest_cases=$((gtest_cases + ran))
    fi
    p=${p:-0} f=${f:-0} s=${s:-0}
  fi
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  # A Lua file whose every case skipped exits 77, as ctest's SKIP_RETURN_CODE.
  if [[ $name == lua.* ]] && [ "$rc" -eq 77 ] && [ $counted -eq 1 ] && [ "$f" -eq 0 ] && [ "$p" -eq 0 ]; then
    echo "skip $name: $s skipped"
    continue
  fi
  if [ "$rc" -eq 0 ] && [ $counted -eq 1 ] && [ "$f" -eq 0 ]; then
    if [ "$s" -gt 0 ]; then echo "ok   $name: $p passed, $s skipped"; else echo "ok   $name: $p passed"; fi
    continue
  fi
  bad_files=$((bad_files + 1))
  why="exit status $rc"
  [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && why="timed out after ${per_test_timeout}s"
  [ $counted -eq 0 ] && why="$why, no result line (crashed?)"
  # A file that died without counting its own failure still fails the run.
  [ "$f" -eq 0 ] && failed=$((failed + 1))
  echo "FAIL $name: $why; log $log"
  sed -n '1,60p' "$log" | sed 's/^/     /'
done

echo "wine: ${#names[@]} test files, $bad_files failing"
if (( ${#names[@]} == 0 )); then
  echo "wine: no tests found"
  exit 1
fi
line="$passed passed, $failed failed"
(( skipped > 0 )) && line="$line, $skipped skipped"
echo "wine: $line"
# The Linux run's unit: ctest counts each GoogleTest case and each Lua file.
echo "wine: as ctest counts: $((gtest_cases + lua_files)) tests ($gtest_cases GoogleTest cases, $lua_files Lua files)"
(( bad_files == 0 ))
