#!/usr/bin/env bash
# Lints what operators and clients are given beside the programs: the alert
# rules (promtool check + unit tests), the Grafana dashboards and the metric
# names they and the rules use, and the API description (Redocly CLI at a
# pinned version, run through npx). Exits non-zero on any error or warning.
#
#   scripts/lint-ops.sh [WORK_DIR]   # npm's cache goes to WORK_DIR/npm-cache
#
# Needs promtool (package prometheus), python3, and npx with Node.js 18.17 or
# later and access to the npm registry.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# The 1.34 line runs on Debian 12's own Node.js (18.19); 2.x needs 20.19.
REDOCLY_CLI_VERSION=1.34.21

if [ $# -ge 1 ]; then
  export npm_config_cache="$1/npm-cache"
fi
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true

echo "== alert rules"
promtool check rules deploy/prometheus/alerts.yml
(cd deploy/prometheus && promtool test rules alerts_test.yml)

echo "== dashboards and metric names"
python3 scripts/check-ops-metrics.py "$ROOT"

echo "== API description (@redocly/cli $REDOCLY_CLI_VERSION)"
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
              process.exit(a > 18 || (a === 18 && b >= 17) ? 0 : 1)'; then
  echo "lint-ops: @redocly/cli $REDOCLY_CLI_VERSION needs Node.js 18.17 or later; found $(node --version)" >&2
  exit 1
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# The JSON report carries the totals; warnings fail the check as errors do.
status=0
npx --yes "@redocly/cli@$REDOCLY_CLI_VERSION" lint --lint-config=error --config docs/redocly.yaml \
  --format=json docs/openapi.json >"$report" 2>/dev/null || status=$?
python3 - "$report" "$status" <<'PY'
import json, sys
path, status = sys.argv[1], int(sys.argv[2])
try:
    with open(path) as f:
        doc = json.load(f)
except ValueError:
    sys.exit("lint-ops: the linter gave no report (exit status %d)" % status)
for p in doc["problems"]:
    where = p["location"][0]["pointer"] if p.get("location") else ""
    print("%s %s %s: %s" % (p["severity"], p["ruleId"], where, p["message"]))
t = doc["totals"]
print("docs/openapi.json: %d error(s), %d warning(s)" % (t["errors"], t["warnings"]))
sys.exit(1 if status or t["errors"] or t["warnings"] else 0)
PY
echo "== lint-ops: all clean"
