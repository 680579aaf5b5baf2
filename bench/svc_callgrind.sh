#!/usr/bin/env bash
# Instructions per request of a cached answer, counted by callgrind: the
# service runs under `valgrind --tool=callgrind`; for each route one
# keep-alive client first sends WARM requests (which fill Redis and the local
# copy), then the counters are zeroed, REQUESTS more are sent and the counters
# dumped, and the counted instructions are divided by REQUESTS (the service's
# own background threads are counted too, a few per cent at 2,000 requests). The counts do
# not depend on the load of the machine. Authentication is on against a fast
# stand-in (bench/auth_stub), once with tenant_scope = company and once with
# tenant_scope = open; log level INFO (one line per request). With AUTH=off
# the service runs as bench/svc_bench.sh runs it (auth_mode off, where the
# scope does not apply): one run. CALLGRIND_KEEP=DIR keeps the dumps there,
# for callgrind_annotate.
#
#   bench/svc_callgrind.sh [BUILD_DIR] [ORVANE_BINARY]   (default: build, BUILD/orvane/orvane)
#   REQUESTS=2000 WARM=50 LOG_LEVEL=INFO AUTH=on bench/svc_callgrind.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
ORVANE=${2:-$BUILD/orvane/orvane}
AUTH_STUB=${AUTH_STUB:-$BUILD/bench/auth_stub}
REQUESTS=${REQUESTS:-2000}
WARM=${WARM:-50}
LOG_LEVEL=${LOG_LEVEL:-INFO}
AUTH=${AUTH:-on}
WORK=$(mktemp -d /tmp/svc-callgrind.XXXXXX)
ENV_DIR=$WORK/env
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  "$ROOT/scripts/test-env.sh" stop "$ENV_DIR" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

"$ROOT/scripts/test-env.sh" start "$ENV_DIR" >/dev/null
# shellcheck disable=SC1091
source "$ENV_DIR/env.sh"
mariadb --no-defaults --socket="$MORLA_MYSQL_SOCKET" -uroot morla_report <<'SQL'
INSERT INTO morla_report.cr_data_by_root_user_hour (user_id, dt, traffic_up, traffic_down)
SELECT 'u3', '2021-03-01 00:00:00' + INTERVAL seq HOUR, 1000 + seq, 2000 + seq FROM seq_0_to_743;
INSERT INTO morla_report.cr_data_by_project_user_hour (project_id, user_id, dt, traffic_up)
SELECT 'p3', 'u3', '2021-03-01 00:00:00' + INTERVAL seq HOUR, 1000 + seq FROM seq_0_to_743;
INSERT INTO morla_log.`user` (user_id, company_id, create_at) VALUES ('u3', 'c3', '2021-01-01');
INSERT INTO morla_log.project (id, company_id) VALUES ('p3', 'c3');
SQL

AUTH_PORT=$(free_port)
"$AUTH_STUB" "$AUTH_PORT" >"$WORK/auth_stub.log" 2>&1 &
PIDS+=($!)
cat >"$WORK/log4cplus.properties" <<LOGCFG
log4cplus.rootLogger=$LOG_LEVEL, FILE
log4cplus.appender.FILE=log4cplus::FileAppender
log4cplus.appender.FILE.File=$WORK/orvane.log
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%d{%Y-%m-%d %H:%M:%S.%q} [%p] %m%n
LOGCFG

# One keep-alive connection: n requests of one path, each answer checked.
cat >"$WORK/client.py" <<'PY'
import http.client, sys
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
hdr = {"x-us-authtype": "1", "x-us-token": "u3_bench"}
for _ in range(n):
    c.request("GET", path, headers=hdr)
    r = c.getresponse()
    body = r.read()
    if r.status != 200 or (path != "/index.html" and b'"errno":0' not in body):
        sys.exit("bad answer %d %r" % (r.status, body[:200]))
PY

declare -A PATHS=(
  [index]="/index.html"
  [root]="/morla/api/v1/stat/root/sum?dt_start=2021-03-01&dt_end=2021-03-31"
  [project]="/morla/api/v1/stat/project/sum?dt_start=2021-03-01&dt_end=2021-03-31&project_id=p3"
)
printf '%-8s %-8s %12s\n' scope route 'Ir/request'
SCOPES=(company open)
AUTH_MODE=true
if [ "$AUTH" = off ]; then
  SCOPES=(off)
  AUTH_MODE=false
fi
for scope in "${SCOPES[@]}"; do
  port=$(free_port)
  cat >"$WORK/$scope.ini" <<INI
[orvane]
auth_mode = $AUTH_MODE
tenant_scope = ${scope/off/company}
log_file = $WORK/log4cplus.properties

[http]
addr = 127.0.0.1:$port

[url]
url_get_project_list = http://127.0.0.1:9/unused
url_get_unfinished_task_traffic = http://127.0.0.1:9/unused
url_auth_morla = http://127.0.0.1:$AUTH_PORT/auth

[db_log]
url = $MORLA_DSN_LOG

[db_report]
url = $MORLA_DSN_REPORT

[db_user]
url = $MORLA_DSN_USER

[redis]
url = $MORLA_REDIS_URL
INI
  valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.$scope.%p" \
    "$ORVANE" -config "$WORK/$scope.ini" >"$WORK/$scope.out" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 1 600); do
    curl -fs "http://127.0.0.1:$port/index.html" -o /dev/null && break
    sleep 0.2
  done
  for route in index root project; do
    python3 "$WORK/client.py" "$port" "${PATHS[$route]}" "$WARM"
    callgrind_control -z "$pid" >/dev/null
    python3 "$WORK/client.py" "$port" "${PATHS[$route]}" "$REQUESTS"
    callgrind_control -d "$route" "$pid" >/dev/null
    sleep 0.5
    file=$(ls -t "$WORK"/cg."$scope"."$pid".* | head -1)
    ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$file")
    cp "$file" "${CALLGRIND_KEEP:-$WORK}/" 2>/dev/null || true
    printf '%-8s %-8s %12d\n' "$scope" "$route" $((ir / REQUESTS))
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
