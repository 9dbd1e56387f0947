#!/usr/bin/env bash
# The benchmarks in one command: installs what is missing, builds build-bench
# in Release, runs the Lua-level comparison and the kes_nodes comparison.
#   bash bench/run.sh [--quick] [file ...]
# Files are names in ../shared/corpus (default: every .json file there; the
# goals are set on twitter, citm_catalog and canada). --quick runs every
# measurement once, only to prove it still runs.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
need_packages cmake ninja-build g++ pkg-config lua5.3 liblua5.3-dev libxxhash-dev \
              lua-cjson lua-dkjson libsimdjson-dev rapidjson-dev libbenchmark-dev

cmake -S . -B build-bench -G Ninja -DKES_BUILD_BENCH=ON -DKES_BUILD_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target treedoc bench_probe bench_floor nodes_bench

# ';;' keeps the interpreter's default path, where Debian's cjson lives.
LUA_CPATH="$PWD/build-bench/Scripts/?.so;;" lua5.3 bench/lua_bench.lua "$@"
build-bench/bench/nodes_bench "$@"
