#!/usr/bin/env bash
# The fault scenarios of tests/faults/ measured on two builds of the service,
# one after the other on the same machine, as one table: p50/p99 of the
# probes of the routes that do not need the slow dependency, answers/s of the
# load, the longest wait, resident memory growth (1,000 connections),
# recovery after the fault, token checks made for clients that had left, and
# how many of the scenario's targets held.
#
#   bench/faults_compare.sh BEFORE_BUILD_DIR [AFTER_BUILD_DIR]   (default: build)
#
# The before build runs with the profile keys it lacks left out (--legacy);
# bench/auth_stub and the test drivers come from AFTER_BUILD_DIR and this
# tree. Starts a private MariaDB and Redis (scripts/test-env.sh) and stops
# them on exit. About eight minutes, most of it the before build waiting.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BEFORE=$(cd "${1:?usage: bench/faults_compare.sh BEFORE_BUILD_DIR [AFTER_BUILD_DIR]}" && pwd)
AFTER=$(cd "${2:-$ROOT/build}" && pwd)
WORK=$(mktemp -d /tmp/faults-compare.XXXXXX)
ENV_DIR=$WORK/env

cleanup() {
  "$ROOT/scripts/test-env.sh" stop "$ENV_DIR" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$ROOT/scripts/test-env.sh" start "$ENV_DIR" >/dev/null
# shellcheck disable=SC1091
source "$ENV_DIR/env.sh"
export MORLA_SOURCE_DIR=$ROOT

python3 "$ROOT/tests/faults/fault_test.py" "$AFTER" --figures "$BEFORE" --legacy >"$WORK/before.jsonl"
python3 "$ROOT/tests/faults/fault_test.py" "$AFTER" --figures >"$WORK/after.jsonl"

python3 - "$WORK/before.jsonl" "$WORK/after.jsonl" <<'PY'
import json
import sys


def cell(v, unit="s", none="none in 30 s"):
    if v is None:
        return none
    if isinstance(v, float) and v != v:
        return "-"
    if unit == "s":
        return "%.3f s" % v if v < 1 else "%.1f s" % v
    return unit % v


runs = [[json.loads(line) for line in open(path)] for path in sys.argv[1:3]]
print("| scenario | build | probe p50 | probe p99 | answers/s | max wait | RSS growth "
      "| recovery | checks for gone clients | targets held |")
print("|---|---|---|---|---|---|---|---|---|---|")
for before, after in zip(*runs):
    for label, f in (("before", before), ("after", after)):
        held = sum(1 for _, ok in f["checks"] if ok)
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %d/%d |" % (
            f["scenario"], label, cell(f["probe_p50"]), cell(f["probe_p99"]),
            cell(f["rps"], "%.1f"), cell(f["max_wait"], none="unanswered"),
            cell(f["rss_growth_mib"], "%.0f MiB") if "rss_growth_mib" in f else "-",
            cell(f["recovery"]) if "recovery" in f else "-",
            f.get("backlog_checks", "-"), held, len(f["checks"])))
PY
