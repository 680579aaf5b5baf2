#!/usr/bin/env bash
# Runs the plain build's tests with the processors kept busy beside them, to
# show that no test depends on the machine's speed: busy loops (LOAD of them,
# two by default) run while CTest does, the whole suite FULL times in a row,
# then the timing-sensitive groups REPEAT rounds (each group once a round;
# MINUTES, when set, starts no round after that many minutes of rounds).
# Prints one line per group: runs, failed runs, minutes. Exits non-zero when
# any run failed; always ends the busy loops and the servers it started.
#
#   scripts/stress-tests.sh                      # after scripts/run-tests.sh built build/
#   FULL=0 REPEAT=50 scripts/stress-tests.sh     # the groups only
#   TEST_GROUPS='LocalCopy' REPEAT=5 FULL=0 scripts/stress-tests.sh
#   FULL=0 REPEAT=50 MINUTES=40 scripts/stress-tests.sh   # as many rounds as fit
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
MINUTES=${MINUTES:-}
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
failed_any=0
declare -A runs failures seconds

# once NAME ARGS...: one ctest run with ARGS, counted under NAME.
once() {
  local name=$1 start log
  shift
  start=$(date +%s)
  runs[$name]=$((${runs[$name]:-0} + 1))
  log="$logs/${name//[^A-Za-z0-9]/_}-${runs[$name]}.log"
  if (cd "$BUILD" && ctest --output-on-failure --timeout 900 "$@") >"$log" 2>&1; then
    rm -f "$log"
  else
    failures[$name]=$((${failures[$name]:-0} + 1))
    failed_any=1
    echo "   run ${runs[$name]} of $name failed ($log):"
    grep -E '\*\*\*Failed|\*\*\*Timeout|\(Failed\)|\(Timeout\)' "$log" | sed 's/^/     /' || true
  fi
  seconds[$name]=$((${seconds[$name]:-0} + $(date +%s) - start))
}

report() {
  local name=$1
  printf '%-50s runs %3d  failed %3d  %6s min\n' "$name" "${runs[$name]:-0}" \
    "${failures[$name]:-0}" "$(awk -v s="${seconds[$name]:-0}" 'BEGIN { printf "%.1f", s / 60 }')"
}

for i in $(seq "$FULL"); do
  echo "== the whole suite, run $i of $FULL"
  once "whole suite"
  report "whole suite"
done
rounds_start=$(date +%s)
for i in $(seq "$REPEAT"); do
  if [ -n "$MINUTES" ] && [ $(($(date +%s) - rounds_start)) -ge $((MINUTES * 60)) ]; then
    echo "== $MINUTES minutes of rounds are over: $((i - 1)) of $REPEAT done"
    break
  fi
  echo "== round $i of $REPEAT: $TEST_GROUPS"
  for g in $TEST_GROUPS; do once "$g" -R "$g"; done
done
echo "== summary ($LOAD busy loops beside)"
[ "$FULL" -gt 0 ] && report "whole suite"
if [ "$REPEAT" -gt 0 ]; then
  for g in $TEST_GROUPS; do report "$g"; done
fi
exit "$failed_any"
