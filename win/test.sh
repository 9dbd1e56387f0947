#!/usr/bin/env bash
# Runs the Windows build's tests with ctest under Wine: the cross-built
# GoogleTest programs case by case and the Lua-level tests
# (tests/lua/*_test.lua) with the Windows lua.exe against the DLLs in
# BUILD_DIR/Scripts, as registered in tests/CMakeLists.txt with the emulator
# that cmake/toolchain-mingw64.cmake names. This script sets Wine up for
# them: a prefix in the build folder, no debugger, one server for the run,
# and proof that a crash fails a test. A test fails on a failed case, a
# crash or a hang; ctest's closing lines count them.
#   bash win/test.sh BUILD_DIR [ctest arguments, e.g. -R lua.treedoc]
set -uo pipefail
build=$(realpath "${1:?usage: win/test.sh BUILD_DIR [ctest arguments...]}")
shift
probe=$build/win/kes_crash_probe.exe
per_test_timeout=${KES_WINE_TEST_TIMEOUT:-600}

# Wine without a debugger (a crash must end the process with a failing
# status instead of starting winedbg and exiting 0), without Mono/Gecko
# installers, quiet, and with its prefix inside the build folder.
export WINEPREFIX=$build/wine-prefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
unset WINEPATH

for f in "$build/Program/lua.exe" "$probe"; do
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
# This first program also starts Wine's own service processes, with no
# output attached: started by a test, they would hold its output pipe open
# and ctest would wait for them.
timeout -k 10 120 wine "$probe" </dev/null >/dev/null 2>&1
probe_rc=$?
if [ $probe_rc -eq 0 ] || [ $probe_rc -eq 124 ] || [ $probe_rc -eq 137 ]; then
  echo "wine: a crashing program ended with status $probe_rc here, so crashes would go unseen; stopping"
  exit 1
fi
echo "wine: a crash ends with status $probe_rc, as it must"

# A GoogleTest program that did not cross-build (win/run.sh reports it)
# stands in ctest's list as NAME_NOT_BUILT; it is left out of the run.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout "$per_test_timeout" \
      -E '_NOT_BUILT$' "$@"
