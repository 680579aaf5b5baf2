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
#   v1 sum / v2 sum   the root user's sum over the same 3,660 days (UTC)
# Data: one root user with ten years of hourly rows (87,840 rows). Every case
# runs twice: from the hourly rows alone, then after `statistics -rollup`
# (day and month rows, covered span). Prints the median and the 90th
# percentile of N requests per case (default 15), then the ratios of the
# medians (v2 against v1, after against before).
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
cat >"$WORK/statistics.ini" <<INI
[morla_statistics]
pid_file = $WORK/statistics.pid
log_file = $WORK/log.properties
[db_log]
url = $MORLA_DSN_LOG
[db_report]
url = $MORLA_DSN_REPORT
[db_user]
url = $MORLA_DSN_USER
[redis]
url = $MORLA_REDIS_URL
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

V1S="$BASE/morla/api/v1/stat/root/sum?dt_start=2016-01-01&dt_end=2026-01-07&time_zone=0"
V2S="$BASE/morla/api/v2/stat/root/sum?from=2016-01-01&to=2026-01-07"

# time one case: name, flush (1: empty Redis first), curl arguments...
declare -A MEDIAN
PHASE=
run() {
  local name=$1 flush=$2; shift 2
  local times=()
  for _ in $(seq 1 "$N"); do
    [ "$flush" = 1 ] && redis-cli -p "$MORLA_REDIS_PORT" -a "$MORLA_REDIS_PASSWORD" --no-auth-warning FLUSHALL >/dev/null
    times+=("$(curl -s -o "$WORK/body" -w '%{time_total} %{http_code} %{size_download}' "${AUTH[@]}" "$@")")
  done
  local line
  line=$(printf '%s\n' "${times[@]}" | sort -n | awk -v name="$name" -v n="$N" '
    { t[NR] = $1 * 1000; code = $2; size = $3 }
    END { printf "%-12s median %8.2f ms  p90 %8.2f ms  status %s  body %s bytes\n",
                 name, t[int((n + 1) / 2)], t[int(n * 0.9 + 0.5)], code, size }')
  echo "$line"
  MEDIAN[$PHASE $name]=$(awk '{for (i = 1; i < NF; i++) if ($i == "median") print $(i + 1)}' <<<"$line")
}
measure() {
  PHASE=$1
  echo "== $PHASE: $N requests per case, one at a time"
  run "v1 daily" 1 "$V1"
  run "v1 cached" 0 "$V1"
  run "v2 day" 1 "$V2D"
  run "v2 cached" 0 "$V2D"
  run "v2 day tz" 1 "$V2DT"
  run "v2 hour" 1 "$V2H"
  run "v2 304" 0 -H "If-None-Match: $TAG" "$V2H"
  run "v2 full" 1 "$V2H"
  run "v2 full gz" 1 -H "Accept-Encoding: gzip" "$V2H"
  run "v1 sum" 1 "$V1S"
  run "v2 sum" 1 "$V2S"
}

measure hours
"$BUILD/statistics/statistics" -config "$WORK/statistics.ini" -rollup 2>"$WORK/rollup.err" ||
  { cat "$WORK/rollup.err" >&2; exit 1; }
sql morla_report -N -e "SELECT CONCAT('== rollups: span ', span_start, ' - ', span_end) FROM cr_rollup_span WHERE status_id = '002'"
measure rollups

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "== ratios of the medians"
for p in hours rollups; do
  echo "$p: v2 day / v1 daily $(ratio "${MEDIAN[$p v2 day]}" "${MEDIAN[$p v1 daily]}")," \
    "v2 sum / v1 sum $(ratio "${MEDIAN[$p v2 sum]}" "${MEDIAN[$p v1 sum]}")," \
    "v2 day tz / v1 daily $(ratio "${MEDIAN[$p v2 day tz]}" "${MEDIAN[$p v1 daily]}")"
done
for c in "v1 daily" "v2 day" "v2 day tz" "v1 sum" "v2 sum" "v2 hour"; do
  echo "rollups / hours, $c: $(ratio "${MEDIAN[rollups $c]}" "${MEDIAN[hours $c]}")"
done
