#!/usr/bin/env bash
# Runs the plain build's tests with the processors kept busy beside them, to
# show that no test depends on the machine's speed: busy loops (LOAD of them,
# two by default) run while CTest does, the whole suite FULL times in a row,
# then each timing-sensitive group REPEAT times. Prints one line per group:
# runs, failed runs, minutes. Exits non-zero when any run failed; always ends
# the busy loops and the servers it started.
#
#   scripts/stress-tests.sh                      # after scripts/run-tests.sh built build/
#   FULL=0 REPEAT=50 scripts/stress-tests.sh     # the groups only
#   TEST_GROUPS='LocalCopy' REPEAT=5 FULL=0 scripts/stress-tests.sh
#
# BUILD (default build/) must be configured and built; the servers come from
# scripts/test-env.sh as in run-tests.sh (MORLA_TEST_ENV_DIR, default
# .test-env). Failed runs keep their output in $BUILD/stress-logs/.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD=${BUILD:-build}
LOAD=${LOAD:-2}
FULL=${FULL:-3}
REPEAT=${REPEAT:-10}
# The groups that wait on time: the local copy, the breaker, the server's
# deadlines and stop, the cache reader, the lease. A regular expression for
# ctest -R each, separated by spaces.
TEST_GROUPS=${TEST_GROUPS:-'LocalCopy Breaker ServerTest|ServerQueueTest|ServerLimitsTest CacheReaderTest JobLeaseTest'}
ENV_DIR=${MORLA_TEST_ENV_DIR:-$ROOT/.test-env}

[ -f "$BUILD/CTestTestfile.cmake" ] || { echo "no tests in $BUILD: build it first" >&2; exit 2; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  scripts/test-env.sh stop "$ENV_DIR" >/dev/null 2>&1 || true
}
trap cleanup EXIT

scripts/test-env.sh start "$ENV_DIR"
# shellcheck disable=SC1091
source "$ENV_DIR/env.sh"
export MORLA_SOURCE_DIR="$ROOT"

for _ in $(seq "$LOAD"); do
  bash -c 'while :; do :; done' &
  pids+=($!)
done
echo "== $LOAD busy loops beside the tests (pids ${pids[*]})"

logs=$BUILD/stress-logs
mkdir -p "$logs"
summary=()
failed_any=0

# run NAME COUNT ARGS...: ctest COUNT times with ARGS; one summary line.
run() {
  local name=$1 count=$2 failures=0 start i
  shift 2
  start=$(date +%s)
  for i in $(seq "$count"); do
    if ! (cd "$BUILD" && ctest --timeout 900 "$@") >"$logs/run.log" 2>&1; then
      failures=$((failures + 1))
      failed_any=1
      mv "$logs/run.log" "$logs/${name//[^A-Za-z0-9]/_}-$i.log"
      echo "   run $i of $name failed:"
      grep -E '\*\*\*Failed|\*\*\*Timeout|\(Failed\)|\(Timeout\)' "$logs/${name//[^A-Za-z0-9]/_}-$i.log" | sed 's/^/     /' || true
    fi
  done
  local minutes
  minutes=$(awk -v s=$(($(date +%s) - start)) 'BEGIN { printf "%.1f", s / 60 }')
  summary+=("$(printf '%-48s runs %3d  failed %3d  %6s min' "$name" "$count" "$failures" "$minutes")")
  echo "${summary[-1]}"
}

if [ "$FULL" -gt 0 ]; then
  echo "== the whole suite, $FULL times"
  run "whole suite" "$FULL"
fi
if [ "$REPEAT" -gt 0 ]; then
  for g in $TEST_GROUPS; do
    echo "== $g, $REPEAT times"
    run "$g" "$REPEAT" -R "$g"
  done
fi
echo "== summary ($LOAD busy loops)"
printf '%s\n' "${summary[@]}"
exit "$failed_any"
