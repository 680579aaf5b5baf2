#!/usr/bin/env bash
# Time per request of the versioned routes against the first routes, one
# request at a time on loopback, uncached (Redis emptied before each
# request) unless said otherwise:
#   v1 daily   /morla/api/v1/stat/root/daily over 3,660 days
#   v1 cached  the same from Redis
#   v2 day     /morla/api/v2/stat/root/series, granularity day, same range, UTC
#   v2 cached  the same from Redis
#   v2 day tz  the same in Europe/Berlin (two changes a year)
#   v2 hour    an hourly series of 31 days, Europe/Berlin
#   v2 304     the hourly series again with its ETag in If-None-Match
#   v2 full    the same request without it (a full answer, for the 304)
# Data: one root user with ten years of hourly rows (87,840 rows). Prints the
# median and the 90th percentile of N requests per case (default 15).
#
#   bench/svc_v2_bench.sh [BUILD_DIR]
#
# Starts a private MariaDB and Redis (scripts/test-env.sh) and the service on
# a free loopback port, and stops them on exit.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
N=${N:-15}
WORK=$(mktemp -d /tmp/svc-v2-bench.XXXXXX)
ENV_DIR=$WORK/env
ORVANE_PID=
cleanup() {
  if [ -n "$ORVANE_PID" ]; then kill "$ORVANE_PID" 2>/dev/null || true; wait "$ORVANE_PID" 2>/dev/null || true; fi
  "$ROOT/scripts/test-env.sh" stop "$ENV_DIR" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$ROOT/scripts/test-env.sh" start "$ENV_DIR" >/dev/null
source "$ENV_DIR/env.sh"
sql() { mariadb --no-defaults --socket="$MORLA_MYSQL_SOCKET" -uroot "$@"; }

echo "== data: one root user, 2016-01-01 to 2025-12-31, every hour"
sql morla_report >/dev/null <<'SQL'
INSERT INTO cr_data_by_root_user_hour
  (user_id, dt, traffic_up, traffic_down, period_up, max_bitrate_up, min_bitrate_up,
   file_cnt_up, size)
SELECT 'u1', '2016-01-01 00:00:00' + INTERVAL h.seq HOUR, 1000 + h.seq % 977, h.seq % 500,
       h.seq % 3600, 500 + h.seq % 700, h.seq % 5 * 10, h.seq % 9, 1000 + h.seq % 977
FROM seq_0_to_87839 h;
INSERT INTO cr_report_status (status_id, status_code, status_dt)
  VALUES ('002', 'OK', '2026-01-01 00:00:00'), ('003', 'OK', '2026-01-01 00:00:00');
ANALYZE TABLE cr_data_by_root_user_hour;
SQL

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/log.properties" <<LOGCFG
log4cplus.rootLogger=WARN, FILE
log4cplus.appender.FILE=log4cplus::FileAppender
log4cplus.appender.FILE.File=$WORK/orvane.log
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
LOGCFG
cat >"$WORK/profile.ini" <<INI
[orvane]
auth_mode = false
log_file = $WORK/log.properties
[http]
addr = 127.0.0.1:$PORT
[url]
url_get_project_list = http://127.0.0.1:9/unused
url_get_unfinished_task_traffic = http://127.0.0.1:9/unused
url_auth_morla = http://127.0.0.1:9/unused
[db_log]
url = $MORLA_DSN_LOG
[db_report]
url = $MORLA_DSN_REPORT
[db_user]
url = $MORLA_DSN_USER
[redis]
url = $MORLA_REDIS_URL
local_cache_mb = 0
INI
"$BUILD/orvane/orvane" -config "$WORK/profile.ini" >"$WORK/stdout.log" 2>&1 &
ORVANE_PID=$!
BASE=http://127.0.0.1:$PORT
for _ in $(seq 1 100); do curl -fs -o /dev/null "$BASE/index.html" && break; sleep 0.1; done
AUTH=(-H "x-us-authtype: 1" -H "x-us-token: u1_bench")
# Wait for the freshness mark (read every 5 s): the tag depends on it.
for _ in $(seq 1 100); do
  curl -s -D - -o /dev/null "${AUTH[@]}" "$BASE/morla/api/v2/stat/root/sum?from=2025-01-01&to=2025-01-01" |
    grep -qi '^etag:' && break
  sleep 0.2
done

V1="$BASE/morla/api/v1/stat/root/daily?dt_start=2016-01-01&dt_end=2026-01-07&time_zone=0"
V2D="$BASE/morla/api/v2/stat/root/series?from=2016-01-01&to=2026-01-07"
V2DT="$V2D&tz=Europe/Berlin"
V2H="$BASE/morla/api/v2/stat/root/series?from=2025-03-01&to=2025-03-31&granularity=hour&tz=Europe/Berlin"
TAG=$(curl -s -D - -o /dev/null "${AUTH[@]}" "$V2H" | sed -n 's/^[Ee][Tt][Aa][Gg]: //p' | tr -d '\r')

# time one case: name, flush (1: empty Redis first), curl arguments...
run() {
  local name=$1 flush=$2; shift 2
  local times=()
  for _ in $(seq 1 "$N"); do
    [ "$flush" = 1 ] && redis-cli -p "$MORLA_REDIS_PORT" -a "$MORLA_REDIS_PASSWORD" --no-auth-warning FLUSHALL >/dev/null
    times+=("$(curl -s -o "$WORK/body" -w '%{time_total} %{http_code} %{size_download}' "${AUTH[@]}" "$@")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v name="$name" -v n="$N" '
    { t[NR] = $1 * 1000; code = $2; size = $3 }
    END { printf "%-12s median %8.2f ms  p90 %8.2f ms  status %s  body %s bytes\n",
                 name, t[int((n + 1) / 2)], t[int(n * 0.9 + 0.5)], code, size }'
}
echo "== $N requests per case, one at a time"
run "v1 daily" 1 "$V1"
run "v1 cached" 0 "$V1"
run "v2 day" 1 "$V2D"
run "v2 cached" 0 "$V2D"
run "v2 day tz" 1 "$V2DT"
run "v2 hour" 1 "$V2H"
run "v2 304" 0 -H "If-None-Match: $TAG" "$V2H"
run "v2 full" 1 "$V2H"
run "v2 full gz" 1 -H "Accept-Encoding: gzip" "$V2H"
