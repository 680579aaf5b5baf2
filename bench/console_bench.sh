#!/usr/bin/env bash
# The console's weight (bytes of its files, raw and as gzip would make them;
# bytes on the wire per cold load) and speed (time to the first chart drawn,
# against the page's load event) on loopback, in headless chromium against a
# real orvane with the browser test's fixture. Needs the test servers:
#
#   scripts/test-env.sh start $PWD/.test-env && source .test-env/env.sh
#   bench/console_bench.sh build            # CONSOLE_BENCH_RUNS=15 by default
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$ROOT/tests/console/console_test.py" "${1:-build}" --bench
