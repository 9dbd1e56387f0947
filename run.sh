#!/usr/bin/env bash
# One entry point for people and CI:
#   bash run.sh demo   install what is missing, build, run the demo script
#   bash run.sh test   install what is missing, build, run the whole test suite
#   bash run.sh asan   the same tests in a build with ASan and UBSan
#   bash run.sh tsan   the C++ tests (states on several threads) under ThreadSanitizer
#   bash run.sh checked  the same tests against a checked Lua (API checks,
#                      a full collection at every allocation, ASan, UBSan)
#   bash run.sh lint   luacheck over the Lua code in tests/, demo/ and bench/
#                      (settings in .luacheckrc)
#   bash run.sh mutate [FILE...] [--max N] [--seed S] [--jobs J] [--survivors REPORT] [--sanitize]
#                      mutation testing of the module and host sources
#                      (tools/mutate.py; docs/testing.md says how long it takes)
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ pkg-config lua5.3 liblua5.3-dev libgtest-dev libxxhash-dev)
LINT_PACKAGES=(lua-check)
MUTATE_PACKAGES=(python3)

source tools/packages.sh

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

jobs=$(nproc)
case "${1:-}" in
  demo)
    need_packages "${PACKAGES[@]}"
    build build
    LUA_CPATH="$PWD/build/Scripts/?.so;;" lua5.3 demo/demo.lua
    ;;
  test)
    need_packages "${PACKAGES[@]}"
    build build
    ctest --test-dir build --output-on-failure -j "$jobs"
    ;;
  asan)
    need_packages "${PACKAGES[@]}"
    build build-asan -DKES_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"
    ;;
  tsan)
    need_packages "${PACKAGES[@]}"
    build build-tsan -DKES_TSAN=ON
    # The fault sweeps stay out: their thousands of Lua errors longjmp through
    # the uninstrumented interpreter, which overflows TSan's shadow stack.
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -E '^Scenarios/Faults\.'
    ;;
  checked)
    need_packages "${PACKAGES[@]}"
    bash tools/checked_lua.sh build-checked
    build build-checked -DKES_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DKES_LUA_ROOT="$PWD/build-checked/lua"
    # The million-element and 100000-member cases at a hundredth: with a
    # full collection at every allocation they would take tens of minutes.
    # Left out: the sweep scenarios that lower the collector's pause
    # (treedoc_errors_inside_calls, treedoc_finalizers_change_reads,
    # treedoc_finalizers_dropped), where this Lua's own HARDMEMTESTS code
    # reads past the stack it has just shrunk (lgc.c traversethread), with no
    # module loaded; see tools/checked_lua_overflow.lua. The Lua tests leave
    # the pause alone under KES_CHECKED_LUA.
    KES_CHECKED_LUA=1 KES_TEST_SCALE=0.01 ASAN_OPTIONS=detect_leaks=1 \
      ctest --test-dir build-checked --output-on-failure -j "$jobs" \
        -E 'Faults.*/treedoc_(errors_inside_calls|finalizers_change_reads|finalizers_dropped)'
    ;;
  lint)
    need_packages "${LINT_PACKAGES[@]}"
    luacheck --no-color tests demo bench
    ;;
  mutate)
    need_packages "${PACKAGES[@]}" "${MUTATE_PACKAGES[@]}"
    shift
    python3 tools/mutate.py "$@"
    ;;
  *)
    echo "usage: bash run.sh demo|test|asan|tsan|checked|lint|mutate" >&2
    exit 2
    ;;
esac
