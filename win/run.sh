#!/usr/bin/env bash
# The Windows x64 build in one command: installs the cross tools and Wine,
# builds lua53.dll/lua.exe from Debian's lua5.3 source package, cross-builds
# the modules, host stand-ins and C++ tests as Windows programs, checks the
# module exports and the host symbols they import (tests/imports/), and runs
# the test suite with ctest under Wine (win/test.sh).
#   bash win/run.sh            (build folder: build-win, or $KES_WIN_BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."

# Seconds per step, for the CI log.
step_start=$SECONDS
step_done() { echo "win: $1 took $((SECONDS - step_start)) s"; step_start=$SECONDS; }

PACKAGES=(cmake ninja-build dpkg-dev googletest libxxhash-dev
          gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          wine wine64)
source tools/packages.sh
need_packages "${PACKAGES[@]}"

build=$(realpath -m "${KES_WIN_BUILD_DIR:-build-win}")
bash win/lua.sh "$build"
step_done "Lua for Windows"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
  -DKES_LUA_ROOT="$build/lua" -DKES_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# The C++ test programs, each on its own: one that does not cross-build is
# reported and left out of the Wine run (win/test.sh), and does not hold up
# the others. In CI (CI=true) every one has to build: one left out fails the
# run, after the rest have run.
in_ci() { case "${CI:-}" in ""|0|false) return 1 ;; esac; }
status=0
rm -f "$build"/tests/*_test.exe
gtests=()
for src in tests/host/*_test.cpp; do
  [ -e "$src" ] && gtests+=("$(basename "$src" .cpp)")
done
if ((${#gtests[@]})); then
  cmake --build "$build" -j "$(nproc)" --target "${gtests[@]}" -- -k 0 >"$build/gtest-build.log" 2>&1 || true
  for t in "${gtests[@]}"; do
    if [ ! -f "$build/tests/$t.exe" ]; then
      why=$(grep -m1 -E "$t\.cpp:[0-9]+:[0-9]+: (fatal )?error" "$build/gtest-build.log" | sed "s|.*/tests/host/||")
      echo "gtest: $t does not cross-build, left out: ${why:-see $build/gtest-build.log}"
      if in_ci; then
        echo "gtest: in CI every C++ test must cross-build; the run fails"
        status=1
      fi
    fi
  done
fi

step_done "cross build"

bash win/exports.sh "$build/Scripts" || status=1
bash tests/imports/check_imports.sh windows "$build/Scripts" || status=1
bash win/test.sh "$build" || status=1
step_done "tests under Wine"
exit $status
