#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and AddressSanitizer and runs each
# for a bounded time (FUZZ_SECONDS, default 20) from a fixed seed (FUZZ_SEED,
# default 1), so that a run explores the same inputs on every machine. Crashes
# found are kept in tests/fuzz/corpus/<target>/ as regression inputs and fail
# the run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
SECONDS_EACH=${FUZZ_SECONDS:-20}
SEED=${FUZZ_SEED:-1}
CXX_FUZZ=${CXX_FUZZ:-clang++-16}
CC_FUZZ=${CC_FUZZ:-clang-16}
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$CC_FUZZ" \
  -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DMORLA_TESTS=OFF -DMORLA_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
targets=(fuzz_dtpatch fuzz_atoi fuzz_urls fuzz_cache_decode fuzz_http_request)
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus="tests/fuzz/corpus/${t#fuzz_}"
  mkdir -p "$corpus"
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "== $t (${SECONDS_EACH}s)"
  if ! ASAN_OPTIONS=detect_leaks=0 "build-fuzz/tests/fuzz/$t" -max_total_time="$SECONDS_EACH" -seed="$SEED" \
       -max_len=4096 -artifact_prefix="$corpus/crash-" "$work" >"build-fuzz/$t.log" 2>&1; then
    tail -40 "build-fuzz/$t.log"
    echo "fuzz: $t failed; the input is in $corpus/" >&2
    exit 1
  fi
  rm -rf "$work"
done
echo "== fuzzing passed"
