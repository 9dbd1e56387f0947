#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan, UBSan, leak checking) in
# build-fuzz and runs each for a bounded time, starting from the seed corpus
# in fuzz/corpus and from what earlier runs in build-fuzz found.
#   bash fuzz/run.sh            60 seconds per target
#   bash fuzz/run.sh 3600       an hour per target
#   bash fuzz/run.sh 600 fuzz_nodes   one target only
# Any crash, sanitizer report, leak or timeout fails the run; the input that
# caused it is kept in build-fuzz/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_nodes fuzz_treedoc)

PACKAGES=(cmake ninja-build pkg-config lua5.3 liblua5.3-dev libxxhash-dev clang libclang-rt-dev)

source tools/packages.sh
need_packages "${PACKAGES[@]}"

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DKES_BUILD_FUZZ=ON -DKES_BUILD_TESTS=OFF >/dev/null
out=$dir/fuzz
mkdir -p "$out/artifacts"
if ! cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}" >"$out/build.log" 2>&1; then
  tail -40 "$out/build.log"
  echo "FAILED: building the fuzz targets (log: $out/build.log)"
  exit 1
fi
status=0
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/${target#fuzz_}
  corpus=$out/corpus-${target#fuzz_}
  log=$out/$target.log
  mkdir -p "$corpus"
  echo "== $target: ${seconds} s, seeds from $seeds, corpus in $corpus"
  rc=0
  # New inputs go to the first directory (the build's), never to the seeds.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=16384 \
      -dict=fuzz/json.dict -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
      "$corpus" "$seeds" >"$log" 2>&1 || rc=$?
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^#[0-9]+ +DONE' "$log" || true
  echo "   corpus: $(find "$corpus" -type f | wc -l) inputs"
  if ((rc != 0)) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|^fuzz_(nodes|treedoc):' "$log"; then
    echo "FAILED: $target (exit $rc); the report:"
    grep -E -A40 'ERROR: |runtime error:|^fuzz_(nodes|treedoc):' "$log" | head -80 || tail -40 "$log"
    ls "$out/artifacts" | sed 's/^/   artifact: /'
    status=1
  fi
done
exit $status
