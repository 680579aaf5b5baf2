#!/usr/bin/env bash
# Benchmark of the query service on loopback, all in one run:
#   nginx     a static file with the bytes of the /index.html answer (the
#             HTTP ceiling of this machine)
#   index     GET /index.html with auth headers (auth_mode off)
#   sum       a cached root sum (one URL; every answer after the first from the
#             service's local copy of Redis, or from Redis with local_cache_mb 0)
#   daily     an uncached root daily over 31 days of hourly rows: every request
#             asks another (user, time zone, range), see bench/svc_daily.lua
#   bare      the same daily SQL with the same parameters through a bare client
#             (bench/svc_bare.cc), as many connections as wrk
# The routes run in turns: ROUNDS rounds, each with every route for
# TURN_SECONDS (DAILY_SECONDS for daily and bare), in the opposite order every
# other round, daily and bare with parameters of their own each round. So the
# machine drifting during the run weighs on the figures compared alike; each
# route's figures are the means over its turns.
# For each route it also prints the CPU seconds that the service, MariaDB and
# Redis used per 10 seconds of its turns, and the requests per CPU
# second of the service.
# Targets at 64 keep-alive connections: index >= 1.2x nginx's requests per
# second, sum >= 0.9x nginx's, daily time per request <= 1.2x the bare time
# per query (both at 64 connections, time = 1 / throughput), no errors.
#
#   bench/svc_bench.sh [BUILD_DIR]     (default: build; needs orvane, svc_bare)
#   ORVANE_BIN=other/orvane bench/svc_bench.sh   (times another build's service
#                                        beside this build's nginx and bare client)
#   ROUNDS=4 TURN_SECONDS=3 DAILY_SECONDS=5 CONNECTIONS=64 THREADS=2 bench/svc_bench.sh
#   PERF_ROUTE=sum bench/svc_bench.sh   (the service under perf record during
#                                        that route's first turn: BUILD_DIR/svc-perf.data)
#
# Starts a private MariaDB and Redis (scripts/test-env.sh), the service and
# nginx on free loopback ports, and stops them all on exit. The service logs
# at LOG_LEVEL (default INFO, as in production: the request filter writes one
# line per request) to a file; nginx runs without an access log.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
ROUNDS=${ROUNDS:-4}                 # at most 4: the daily keys repeat after 350,000 requests
TURN_SECONDS=${TURN_SECONDS:-3}     # a turn of nginx, index and sum
DAILY_SECONDS=${DAILY_SECONDS:-5}   # a turn of daily and bare
DURATION=10                         # the CPU columns are per this many seconds
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
LOG_LEVEL=${LOG_LEVEL:-INFO}        # the service's log level (INFO: one line per request)
HANDLER_THREADS=${HANDLER_THREADS:-0} # [http] threads of the profile; 0: the server's default
LOCAL_CACHE_MB=${LOCAL_CACHE_MB:-64}  # [redis] local_cache_mb of the profile; 0: every read from Redis
ORVANE_BIN=${ORVANE_BIN:-$BUILD/orvane/orvane}
WORK=$(mktemp -d /tmp/svc-bench.XXXXXX)
chmod 755 "$WORK"
ENV_DIR=$WORK/env
ORVANE_PID=
NGINX_PID=

cleanup() {
  if [ -n "$ORVANE_PID" ]; then kill "$ORVANE_PID" 2>/dev/null || true; wait "$ORVANE_PID" 2>/dev/null || true; fi
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  "$ROOT/scripts/test-env.sh" stop "$ENV_DIR" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_http() {
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "svc_bench: $1 did not answer" >&2
  return 1
}

"$ROOT/scripts/test-env.sh" start "$ENV_DIR" >/dev/null
# shellcheck disable=SC1091
source "$ENV_DIR/env.sh"

echo "== data: 20 root users x 2 years of hourly rows"
mariadb --no-defaults --socket="$MORLA_MYSQL_SOCKET" -uroot morla_report >/dev/null <<'SQL'
INSERT INTO cr_data_by_root_user_hour
  (user_id, dt, traffic_up, traffic_down, period_up, period_down, max_bitrate_up,
   max_bitrate_down, min_bitrate_up, min_bitrate_down, file_cnt_up_s1, file_cnt_up_s5,
   file_cnt_up, file_cnt_down, package_cnt_up, task_cnt_up, task_cnt_down, size)
SELECT CONCAT('u', u.seq), '2021-01-01 00:00:00' + INTERVAL h.seq HOUR,
       1000 + (h.seq * 7919 + u.seq) % 100000, (h.seq * 104729) % 50000, h.seq % 3600,
       (h.seq * 3) % 3600, 500 + h.seq % 700, 400 + h.seq % 600, h.seq % 5 * 10, h.seq % 7,
       h.seq % 4, h.seq % 3, h.seq % 9, h.seq % 6, h.seq % 2, h.seq % 3, h.seq % 2,
       1000 + (h.seq * 7919 + u.seq) % 100000
FROM seq_0_to_19 u, seq_0_to_17519 h;
ANALYZE TABLE cr_data_by_root_user_hour;
SQL

HTTP_PORT=$(free_port)
NGINX_PORT=$(free_port)
mkdir -p "$WORK/logs" "$WORK/www" "$WORK/nginx"
cat >"$WORK/log4cplus.properties" <<LOGCFG
log4cplus.rootLogger=$LOG_LEVEL, FILE
log4cplus.appender.FILE=log4cplus::FileAppender
log4cplus.appender.FILE.File=$WORK/logs/orvane.log
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%d{%Y-%m-%d %H:%M:%S.%q} [%p] %m%n
LOGCFG
cat >"$WORK/profile.ini" <<INI
[orvane]
auth_mode = false
log_file = $WORK/log4cplus.properties

[http]
addr = 127.0.0.1:$HTTP_PORT
threads = $HANDLER_THREADS

[url]
url_get_project_list = http://127.0.0.1:9/unused
url_get_unfinished_task_traffic = http://127.0.0.1:9/unused
url_auth_morla = http://127.0.0.1:9/unused

[db_log]
url = $MORLA_DSN_LOG
max_idle_conns = 16

[db_report]
url = $MORLA_DSN_REPORT
max_idle_conns = 16

[db_user]
url = $MORLA_DSN_USER

[redis]
url = $MORLA_REDIS_URL
max_idles = 16
local_cache_mb = $LOCAL_CACHE_MB
INI
"$ORVANE_BIN" -config "$WORK/profile.ini" >"$WORK/logs/stdout.log" 2>&1 &
ORVANE_PID=$!

# The same bytes as the /index.html answer, served by nginx.
printf '{"errno":0}' >"$WORK/www/index.html"
chmod -R a+rX "$WORK/www"
cat >"$WORK/nginx/nginx.conf" <<NGINX
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location = /index.html { default_type "application/json; charset=utf-8"; }
  }
}
NGINX
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!

BASE=http://127.0.0.1:$HTTP_PORT
wait_http "$BASE/index.html"
wait_http "http://127.0.0.1:$NGINX_PORT/index.html"
if [ "$(curl -s "$BASE/index.html")" != "$(curl -s "http://127.0.0.1:$NGINX_PORT/index.html")" ]; then
  echo "svc_bench: nginx does not serve the bytes of /index.html" >&2
  exit 1
fi

SUM_URL="$BASE/morla/api/v1/stat/root/sum?dt_start=2021-03-01&dt_end=2021-03-31&time_zone=-8"
AUTH=(-H "x-us-authtype: 1" -H "x-us-token: u3_bench")
curl -fs "${AUTH[@]}" "$SUM_URL" >/dev/null # fills the cache

# CPU seconds (user and system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"
}
cpu_all() {
  echo "$(cpu_seconds "$ORVANE_PID") $(cpu_seconds "$(cat "$ENV_DIR/mysql/mysqld.pid")")" \
    "$(cpu_seconds "$(cat "$ENV_DIR/redis/redis.pid")")"
}

# run NAME SECONDS wrk-arguments...: prints "NAME rps p99 errors" and the
# CPU seconds the service, MariaDB and Redis used meanwhile
run() {
  local name=$1 seconds=$2
  shift 2
  local out rps p99 non2xx sockerr before after
  local perf_pid=
  if [ "${PERF_ROUTE:-}" = "$name" ] && [ ! -e "$WORK/perf-$name" ]; then
    touch "$WORK/perf-$name"
    perf record -q -F 999 --call-graph "${PERF_CALLS:-fp}" -p "$ORVANE_PID" \
      -o "$BUILD/svc-perf.data" -- sleep "$seconds" 2>/dev/null &
    perf_pid=$!
  fi
  before=$(cpu_all)
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${seconds}s" --latency "$@")
  after=$(cpu_all)
  if [ -n "$perf_pid" ]; then wait "$perf_pid" || true; fi
  echo "$out" >>"$WORK/logs/wrk-$name.txt"
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  sockerr=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
  echo "$name ${rps:-0} ${p99:-?} $((${non2xx:-0} + ${sockerr:-0}))" \
    "$(python3 -c 'import sys; a, b = sys.argv[1].split(), sys.argv[2].split()
print(" ".join("%.2f" % (float(y) - float(x)) for x, y in zip(a, b)))' "$before" "$after")" \
    "$seconds"
}

# turn ROUND ROUTE: one turn of a route
turn() {
  local first=$(($1 * 80000))
  case $2 in
    nginx) run nginx "$TURN_SECONDS" "http://127.0.0.1:$NGINX_PORT/index.html" ;;
    index) run index "$TURN_SECONDS" "${AUTH[@]}" "$BASE/index.html" ;;
    sum) run sum "$TURN_SECONDS" "${AUTH[@]}" "$SUM_URL" ;;
    daily)
      run daily "$DAILY_SECONDS" -s "$ROOT/bench/svc_daily.lua" "$BASE/index.html" \
        -- "$THREADS" "$first"
      ;;
    bare)
      "$BUILD/bench/svc_bare" "$MORLA_DSN_REPORT" "$CONNECTIONS" "$DAILY_SECONDS" "$first" \
        >>"$WORK/bare.txt"
      ;;
  esac
}

echo "== wrk: $THREADS threads, $CONNECTIONS connections; $ROUNDS rounds of" \
  "nginx, index, sum (${TURN_SECONDS}s each), daily and bare (${DAILY_SECONDS}s each)"
RESULTS=$WORK/results.txt
: >"$WORK/bare.txt"
{
  for round in $(seq 0 $((ROUNDS - 1))); do
    routes=(nginx index sum daily bare)
    if [ $((round % 2)) = 1 ]; then routes=(bare daily sum index nginx); fi
    for route in "${routes[@]}"; do turn "$round" "$route"; done
  done
} >"$WORK/runs.txt"
# One row per route: mean requests per second, worst p99, the sums of errors,
# CPU seconds per DURATION seconds of its turns.
python3 - "$WORK/runs.txt" "$DURATION" "$WORK/turns.txt" >"$RESULTS" <<'PY'
import sys
turns = {}
for line in open(sys.argv[1]):
    f = line.split()
    turns.setdefault(f[0], []).append(f)
def ms(t):
    for unit, k in (("us", 0.001), ("ms", 1), ("s", 1000)):
        if t.endswith(unit) and t[: -len(unit)].replace(".", "").isdigit():
            return float(t[: -len(unit)]) * k
    return 0
with open(sys.argv[3], "w") as each:
    for name, fs in turns.items():
        print("%-8s %s" % (name, " ".join(f[1] for f in fs)), file=each)
for name, fs in turns.items():
    rps = sum(float(f[1]) for f in fs) / len(fs)
    p99 = max((f[2] for f in fs), key=ms)
    errs = sum(int(f[3]) for f in fs)
    scale = float(sys.argv[2]) / sum(float(f[7]) for f in fs)
    cpu = [sum(float(f[i]) for f in fs) * scale for i in (4, 5, 6)]
    print("%s %.2f %s %d %s" % (name, rps, p99, errs, " ".join("%.2f" % c for c in cpu)))
PY
BARE=$(python3 - "$WORK/bare.txt" <<'PY'
import sys
runs = [l.split() for l in open(sys.argv[1]) if l.strip()]
queries = sum(int(r[1]) for r in runs)
qps = sum(float(r[3]) for r in runs) / len(runs)
mean = sum(float(r[5]) * int(r[1]) for r in runs) / max(queries, 1)
p99 = max(float(r[7]) for r in runs)
print("queries %d qps %.1f mean_ms %.3f p99_ms %.3f" % (queries, qps, mean, p99))
PY
)
CACHED_DAILY=$(redis-cli -p "$MORLA_REDIS_PORT" -a "$MORLA_REDIS_PASSWORD" --no-auth-warning \
  -n 4 --scan --pattern 'qx_rd__*' | wc -l)
DAILY_REQUESTS=$(awk '/requests in/ {n += $1} END {print n}' "$WORK/logs/wrk-daily.txt")

# CPU: seconds used by the service, MariaDB and Redis per DURATION seconds of
# the route's turns;
# req/cpu-s: the route's requests per CPU second of the service.
printf '%-8s %12s %10s %7s %22s %10s\n' route req/s p99 errors "cpu s: svc/db/redis" req/cpu-s
while read -r name rps p99 errs svc db rds; do
  printf '%-8s %12s %10s %7s %22s %10s\n' "$name" "$rps" "$p99" "$errs" "$svc/$db/$rds" \
    "$(python3 -c "print('-' if '$name' == 'nginx' else round($rps * $DURATION / max($svc, 0.01)))")"
done <"$RESULTS"
read -r _ queries _ qps _ mean _ p99 <<<"$BARE"
printf '%-8s %12s %10s %7s   (%s queries, mean %s ms)\n' bare "$qps" "${p99}ms" 0 "$queries" "$mean"
echo "daily: $DAILY_REQUESTS requests, $CACHED_DAILY distinct answers written to the cache"
echo "requests per second of each turn:"
cat "$WORK/turns.txt"
echo "bare     $(awk '{printf "%s ", $4}' "$WORK/bare.txt")"

python3 - "$RESULTS" "$qps" <<'PY'
import sys
rows = {l.split()[0]: l.split() for l in open(sys.argv[1])}
rps = {k: float(v[1]) for k, v in rows.items()}
per_cpu = {k: float(v[1]) * 10 / max(float(v[4]), 0.01) for k, v in rows.items()}
errors = sum(int(v[3]) for v in rows.values())
bare_qps = float(sys.argv[2])
checks = [
    ("index >= 1.2x nginx", f"{rps['index'] / rps['nginx']:.2f}", rps["index"] >= 1.2 * rps["nginx"]),
    ("cached sum >= 0.9x nginx", f"{rps['sum'] / rps['nginx']:.2f}", rps["sum"] >= 0.9 * rps["nginx"]),
    ("uncached daily <= 1.2x bare time", f"{bare_qps / rps['daily']:.2f}", bare_qps / rps["daily"] <= 1.2),
    ("no errors", str(errors), errors == 0),
]
ok = True
for name, value, good in checks:
    print(f"{'PASS' if good else 'FAIL'}  {name}: {value}")
    ok = ok and good
# A cached sum against the fixed answer, in requests per second and per
# service CPU second. Reported, not judged: at INFO the sum writes the
# request line that /index.html does not.
print(f"ratio cached sum / index: {rps['sum'] / rps['index']:.2f} per second, "
      f"{per_cpu['sum'] / per_cpu['index']:.2f} per CPU second (target >= 0.95)")
sys.exit(0 if ok else 1)
PY
