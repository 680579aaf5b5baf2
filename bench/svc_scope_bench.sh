#!/usr/bin/env bash
# What the tenant scope costs a cached answer, with authentication on against
# a fast stand-in (bench/auth_stub): a cached root sum and a cached project
# sum, each from two services side by side, one with tenant_scope = company
# (the caller's and the project's owners kept in the process) and one with
# tenant_scope = open (no check). The four (route, scope) pairs run in turns,
# ROUNDS rounds of TURN_SECONDS each, in the opposite order every other
# round, so the machine drifting weighs on both alike; each figure is the
# median of its turns, and the last line is company / open per route
# (target for the project sum: >= 0.95).
#
#   bench/svc_scope_bench.sh [BUILD_DIR]        (default: build)
#   ROUNDS=5 TURN_SECONDS=5 CONNECTIONS=64 THREADS=2 bench/svc_scope_bench.sh
#
# Starts a private MariaDB and Redis (scripts/test-env.sh), the stand-in and
# both services on free loopback ports, and stops them on exit.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
AUTH_STUB=${AUTH_STUB:-$BUILD/bench/auth_stub}
ROUNDS=${ROUNDS:-5}
TURN_SECONDS=${TURN_SECONDS:-5}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
WORK=$(mktemp -d /tmp/svc-scope-bench.XXXXXX)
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
log4cplus.rootLogger=INFO, FILE
log4cplus.appender.FILE=log4cplus::FileAppender
log4cplus.appender.FILE.File=$WORK/orvane.log
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%d{%Y-%m-%d %H:%M:%S.%q} [%p] %m%n
LOGCFG

declare -A PORT
for scope in company open; do
  PORT[$scope]=$(free_port)
  cat >"$WORK/$scope.ini" <<INI
[orvane]
auth_mode = true
tenant_scope = $scope
log_file = $WORK/log4cplus.properties

[http]
addr = 127.0.0.1:${PORT[$scope]}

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
  "$BUILD/orvane/orvane" -config "$WORK/$scope.ini" >"$WORK/$scope.out" 2>&1 &
  PIDS+=($!)
done

declare -A PATHS=(
  [root]="/morla/api/v1/stat/root/sum?dt_start=2021-03-01&dt_end=2021-03-31"
  [project]="/morla/api/v1/stat/project/sum?dt_start=2021-03-01&dt_end=2021-03-31&project_id=p3"
)
HDR=(-H "x-us-authtype: 1" -H "x-us-token: u3_bench")
for scope in company open; do
  for route in root project; do
    url="http://127.0.0.1:${PORT[$scope]}${PATHS[$route]}"
    for _ in $(seq 1 100); do
      curl -fs "${HDR[@]}" "$url" -o "$WORK/first.json" && break
      sleep 0.1
    done
    grep -q '"errno":0' "$WORK/first.json" ||
      { echo "svc_scope_bench: $scope $route: $(cat "$WORK/first.json")" >&2; exit 1; }
  done
done

TURNS=("root company" "root open" "project company" "project open")
declare -A RPS ERRORS
for round in $(seq 1 "$ROUNDS"); do
  order=("${TURNS[@]}")
  if [ $((round % 2)) -eq 0 ]; then order=("${TURNS[3]}" "${TURNS[2]}" "${TURNS[1]}" "${TURNS[0]}"); fi
  for turn in "${order[@]}"; do
    read -r route scope <<<"$turn"
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${TURN_SECONDS}s" "${HDR[@]}" \
      "http://127.0.0.1:${PORT[$scope]}${PATHS[$route]}")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
    RPS[$turn]="${RPS[$turn]:-} ${rps:-0}"
    ERRORS[$turn]=$((${ERRORS[$turn]:-0} + ${non2xx:-0}))
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
echo "== wrk: $THREADS threads, $CONNECTIONS connections, $ROUNDS rounds of ${TURN_SECONDS}s, auth_mode on"
declare -A MED
for turn in "${TURNS[@]}"; do
  MED[$turn]=$(median <<<"${RPS[$turn]}")
  printf '%-16s median %10.0f req/s  (turns:%s)  non-2xx %d\n' "$turn" "${MED[$turn]}" \
    "${RPS[$turn]}" "${ERRORS[$turn]}"
done
for route in root project; do
  awk -v r="$route" -v a="${MED[$route company]}" -v b="${MED[$route open]}" \
    'BEGIN {printf "%s sum: company / open = %.3f\n", r, a / b}'
done
