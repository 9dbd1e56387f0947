#!/usr/bin/env bash
# One entry point for people and CI:
#   bash run.sh demo   install what is missing, build, run the demo script
#   bash run.sh test   install what is missing, build, run the whole test suite
#   bash run.sh asan   the same tests in a build with ASan and UBSan
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ pkg-config lua5.3 liblua5.3-dev libgtest-dev)

need_packages() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

jobs=$(nproc)
case "${1:-}" in
  demo)
    need_packages
    build build
    LUA_CPATH="$PWD/build/Scripts/?.so" lua5.3 demo/demo.lua
    ;;
  test)
    need_packages
    build build
    ctest --test-dir build --output-on-failure -j "$jobs"
    ;;
  asan)
    need_packages
    build build-asan -DKES_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"
    ;;
  *)
    echo "usage: bash run.sh demo|test|asan" >&2
    exit 2
    ;;
esac
