#!/usr/bin/env bash
# A cached root sum with authentication on, against a fast stand-in
# authentication service (bench/auth_stub, C++, keep-alive): every request
# costs one token check and one cache read, so the figure shows what a token
# check costs the service.
#
#   bench/svc_auth_bench.sh [BUILD_DIR]        (default: build)
#   AUTH_STUB=other/bench/auth_stub DURATION=10 CONNECTIONS=64 bench/svc_auth_bench.sh
#
# AUTH_STUB lets a build without the stand-in (an older one) be measured
# against the same stand-in. Prints req/s, p99 and errors of the route, the
# token checks and TCP connections the stand-in served, and the sockets left
# in TIME_WAIT. Starts a private MariaDB and Redis (scripts/test-env.sh), the
# stand-in and the service on free loopback ports, and stops them on exit.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
AUTH_STUB=${AUTH_STUB:-$BUILD/bench/auth_stub}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
WORK=$(mktemp -d /tmp/svc-auth-bench.XXXXXX)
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
INSERT INTO cr_data_by_root_user_hour (user_id, dt, traffic_up, traffic_down)
SELECT 'u3', '2021-03-01 00:00:00' + INTERVAL seq HOUR, 1000 + seq, 2000 + seq FROM seq_0_to_743;
SQL

AUTH_PORT=$(free_port)
HTTP_PORT=$(free_port)
"$AUTH_STUB" "$AUTH_PORT" >"$WORK/auth_stub.log" 2>&1 &
PIDS+=($!)
cat >"$WORK/log4cplus.properties" <<LOGCFG
log4cplus.rootLogger=INFO, FILE
log4cplus.appender.FILE=log4cplus::FileAppender
log4cplus.appender.FILE.File=$WORK/orvane.log
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%d{%Y-%m-%d %H:%M:%S.%q} [%p] %m%n
LOGCFG
cat >"$WORK/profile.ini" <<INI
[orvane]
auth_mode = true
log_file = $WORK/log4cplus.properties

[http]
addr = 127.0.0.1:$HTTP_PORT

[url]
url_get_project_list = http://127.0.0.1:9/unused
url_get_unfinished_task_traffic = http://127.0.0.1:9/unused
url_auth_morla = http://127.0.0.1:$AUTH_PORT/auth

[db_log]
url = $MORLA_DSN_LOG

[db_report]
url = $MORLA_DSN_REPORT
max_idle_conns = 16

[db_user]
url = $MORLA_DSN_USER

[redis]
url = $MORLA_REDIS_URL
max_idles = 16
INI
"$BUILD/orvane/orvane" -config "$WORK/profile.ini" >"$WORK/stdout.log" 2>&1 &
PIDS+=($!)

URL="http://127.0.0.1:$HTTP_PORT/morla/api/v1/stat/root/sum?dt_start=2021-03-01&dt_end=2021-03-31"
HDR=(-H "x-us-authtype: 1" -H "x-us-token: u3_bench")
for _ in $(seq 1 100); do
  curl -fs "${HDR[@]}" "$URL" -o "$WORK/first.json" && break
  sleep 0.1
done
grep -q '"errno":0' "$WORK/first.json" || { echo "svc_auth_bench: no answer: $(cat "$WORK/first.json")" >&2; exit 1; }

out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "${HDR[@]}" "$URL")
rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
sockerr=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
timewait=$(ss -Htan state time-wait "( dport = :$AUTH_PORT or sport = :$AUTH_PORT )" | wc -l)
kill "${PIDS[0]}" && wait "${PIDS[0]}" 2>/dev/null || true
PIDS=("${PIDS[@]:1}")
echo "== wrk: $THREADS threads, $CONNECTIONS connections, ${DURATION}s, auth_mode on"
echo "cached root sum with auth: ${rps:-0} req/s, p99 ${p99:-?}, errors $((${non2xx:-0} + ${sockerr:-0}))"
echo "auth stand-in: $(tail -1 "$WORK/auth_stub.log")"
echo "sockets to the stand-in in TIME_WAIT: $timewait"
