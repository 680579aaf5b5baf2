#!/usr/bin/env bash
# Answers over long histories, uncached, before and after the rollups, in one
# run. A long-history fixture of hourly rows (ROOTS root users over YEARS
# years, a project of PROJECT_USERS users over one year, COMPANIES companies
# every hour over OVERVIEW_DAYS days) is loaded straight into the hourly
# tables; every request asks for a range of its own, so none is answered from
# the cache. For each family the median time of a long answer and of a 1-day
# answer (target after the rollups: long <= 10 x 1-day):
#   root sum, YEARS years, zone -8       against root sum, 1 day, zone -8
#   project sum, 1 year, zone 5          against project sum, 1 day, zone 5
#   overview sum, all companies, OVERVIEW_DAYS days  against one company, 1 day
# Then `statistics -rollup` (its time and rows per second) beside a bare
# INSERT ... SELECT ... GROUP BY of the same rows into a scratch table.
#
#   bench/history_bench.sh [BUILD_DIR]        (default: build)
#   ROOTS=20 YEARS=10 PROJECT_USERS=100 COMPANIES=500 OVERVIEW_DAYS=180 REQUESTS=9 \
#     bench/history_bench.sh
#
# Starts a private MariaDB and Redis (scripts/test-env.sh) and the service on
# a free loopback port, and stops them on exit.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
ROOTS=${ROOTS:-20}
YEARS=${YEARS:-10}
PROJECT_USERS=${PROJECT_USERS:-100}
COMPANIES=${COMPANIES:-500}
OVERVIEW_DAYS=${OVERVIEW_DAYS:-180}
REQUESTS=${REQUESTS:-9}
END=${END:-2026-12-01}   # the progress marks: the history ends the day before
WORK=$(mktemp -d /tmp/history-bench.XXXXXX)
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
now() { date +%s.%N; }

"$ROOT/scripts/test-env.sh" start "$ENV_DIR" >/dev/null
# shellcheck disable=SC1091
source "$ENV_DIR/env.sh"
SQL=(mariadb --no-defaults --socket="$MORLA_MYSQL_SOCKET" -uroot -N -B morla_report)

ROOT_HOURS=$((YEARS * 8760))
OV_HOURS=$((OVERVIEW_DAYS * 24))
t0=$(now)
"${SQL[@]}" <<SQL
SET @end = '$END 00:00:00';
INSERT INTO cr_data_by_root_user_hour (user_id, dt, traffic_up, traffic_down, period_up,
  max_bitrate_up, min_bitrate_up, file_cnt_up, size)
SELECT CONCAT('r', u.seq), @end - INTERVAL h.seq + 1 HOUR, 1000 + h.seq % 977, h.seq % 13,
  h.seq % 3600, 100 + h.seq % 91, IF(h.seq % 5 = 0, 0, 1 + h.seq % 37), h.seq % 3, h.seq % 1000
FROM seq_1_to_${ROOTS} u, seq_0_to_$((ROOT_HOURS - 1)) h;
INSERT INTO cr_data_by_project_user_hour (project_id, user_id, dt, traffic_up, max_bitrate_up,
  min_bitrate_up, size)
SELECT 'p1', CONCAT('u', u.seq), @end - INTERVAL h.seq + 1 HOUR, 1000 + h.seq % 977,
  100 + h.seq % 91, IF(h.seq % 5 = 0, 0, 1 + h.seq % 37), h.seq % 1000
FROM seq_1_to_${PROJECT_USERS} u, seq_0_to_8759 h;
INSERT INTO cr_overview (company_id, dt, cnt_n, cnt_a, size, traffic_up, traffic_down)
SELECT CONCAT('c', c.seq), @end - INTERVAL h.seq HOUR, h.seq % 3, h.seq % 5, h.seq % 1000,
  1000 + h.seq % 977, h.seq % 13
FROM seq_1_to_${COMPANIES} c, seq_0_to_$((OV_HOURS - 1)) h;
INSERT INTO cr_report_status (status_id, status_code, status_dt) VALUES
  ('002', 'OK', @end), ('003', 'OK', @end);
SQL
ROWS=$("${SQL[@]}" -e "SELECT (SELECT COUNT(*) FROM cr_data_by_root_user_hour) +
  (SELECT COUNT(*) FROM cr_data_by_project_user_hour) + (SELECT COUNT(*) FROM cr_overview)")
printf '== fixture: %d hourly rows loaded in %.0f s\n' "$ROWS" "$(echo "$(now) - $t0" | bc)"

cat >"$WORK/log4cplus.properties" <<LOGCFG
log4cplus.rootLogger=INFO, FILE
log4cplus.appender.FILE=log4cplus::FileAppender
log4cplus.appender.FILE.File=$WORK/run.log
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%d [%p] %m%n
LOGCFG
COMMON="[db_log]
url = $MORLA_DSN_LOG

[db_report]
url = $MORLA_DSN_REPORT?readTimeout=60s
max_idle_conns = 4

[db_user]
url = $MORLA_DSN_USER

[redis]
url = $MORLA_REDIS_URL"
PORT=$(free_port)
cat >"$WORK/orvane.ini" <<INI
[orvane]
auth_mode = false
log_file = $WORK/log4cplus.properties

[http]
addr = 127.0.0.1:$PORT

[url]
url_get_project_list = http://127.0.0.1:9/unused
url_get_unfinished_task_traffic = http://127.0.0.1:9/unused
url_auth_morla = http://127.0.0.1:9/unused

$COMMON
INI
cat >"$WORK/statistics.ini" <<INI
[morla_statistics]
pid_file = $WORK/statistics.pid
log_file = $WORK/log4cplus.properties

$COMMON
INI
"$BUILD/orvane/orvane" -config "$WORK/orvane.ini" >"$WORK/orvane.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$PORT/healthz" >/dev/null && break; sleep 0.1; done

# The median seconds of REQUESTS uncached answers of $1 (a path with a %s for
# the first date, %s for the last), each range shifted by a day, $2 days long,
# ending before the marks; the token's root user is $3.
median_time() {
  local path=$1 days=$2 who=$3 i times=()
  for i in $(seq 1 "$REQUESTS"); do
    local last first url out
    last=$(date -u -d "$END - $((i + 1)) days" +%F)
    first=$(date -u -d "$last - $((days - 1)) days" +%F)
    # shellcheck disable=SC2059
    url="http://127.0.0.1:$PORT$(printf "$path" "$first" "$last")"
    out=$(curl -s -H "x-us-authtype: 1" -H "x-us-token: ${who}_bench" -o "$WORK/answer.json" \
      -w '%{time_total}' "$url")
    grep -q '"errno":0' "$WORK/answer.json" ||
      { echo "history_bench: $url: $(head -c 300 "$WORK/answer.json")" >&2; exit 1; }
    times+=("$out")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

declare -A T
measure() {
  local phase=$1
  redis-cli -p "$MORLA_REDIS_PORT" -a "$MORLA_REDIS_PASSWORD" --no-auth-warning -n 4 FLUSHDB >/dev/null
  T[$phase root long]=$(median_time "/morla/api/v1/stat/root/sum?dt_start=%s&dt_end=%s&time_zone=-8" $((YEARS * 365 - 30)) r1)
  T[$phase root day]=$(median_time "/morla/api/v1/stat/root/sum?dt_start=%s&dt_end=%s&time_zone=-8" 1 r2)
  T[$phase project long]=$(median_time "/morla/api/v1/stat/project/sum?dt_start=%s&dt_end=%s&time_zone=5&project_id=p1" 330 r1)
  T[$phase project day]=$(median_time "/morla/api/v1/stat/project/sum?dt_start=%s&dt_end=%s&time_zone=5&project_id=p1" 1 r1)
  T[$phase overview long]=$(median_time "/morla/api/v1/stat/overview/sum?dt_start=%s&dt_end=%s&company_id=" $((OVERVIEW_DAYS - 10)) r1)
  T[$phase overview day]=$(median_time "/morla/api/v1/stat/overview/sum?dt_start=%s&dt_end=%s&company_id=c7" 1 r1)
}

measure before
t0=$(now)
"$BUILD/statistics/statistics" -config "$WORK/statistics.ini" -rollup 2>"$WORK/rollup.err"
ROLLUP_S=$(echo "$(now) - $t0" | bc)
t0=$(now)
"${SQL[@]}" <<'SQL'
CREATE TABLE bare_days ENGINE=InnoDB AS
SELECT user_id, DATE(dt) d, SUM(traffic_up) a, SUM(traffic_down) b, SUM(period_up) c,
  MAX(max_bitrate_up) m, MIN(NULLIF(min_bitrate_up, 0)) n, SUM(size) s, MIN(dt) f, MAX(dt) l
FROM cr_data_by_root_user_hour GROUP BY user_id, DATE(dt);
INSERT INTO bare_days SELECT project_id, DATE(dt), SUM(traffic_up), SUM(traffic_down),
  SUM(period_up), MAX(max_bitrate_up), MIN(NULLIF(min_bitrate_up, 0)), SUM(size), MIN(dt), MAX(dt)
FROM cr_data_by_project_user_hour GROUP BY project_id, DATE(dt);
INSERT INTO bare_days SELECT user_id, DATE(dt), SUM(traffic_up), SUM(traffic_down),
  SUM(period_up), MAX(max_bitrate_up), MIN(NULLIF(min_bitrate_up, 0)), SUM(size), MIN(dt), MAX(dt)
FROM cr_data_by_project_user_hour GROUP BY user_id, DATE(dt);
INSERT INTO bare_days SELECT company_id, DATE(dt), SUM(cnt_n), SUM(cnt_a), SUM(size),
  SUM(traffic_up), SUM(traffic_down), 0, MIN(dt), MAX(dt)
FROM cr_overview GROUP BY company_id, DATE(dt);
INSERT INTO bare_days SELECT '', DATE(dt), SUM(cnt_n), SUM(cnt_a), SUM(size), SUM(traffic_up),
  SUM(traffic_down), 0, MIN(dt), MAX(dt)
FROM cr_overview GROUP BY DATE(dt);
DROP TABLE bare_days;
SQL
BARE_S=$(echo "$(now) - $t0" | bc)
measure after

echo "== uncached answers, median of $REQUESTS, each range of its own (seconds)"
for phase in before after; do
  for fam in root project overview; do
    awk -v p="$phase" -v f="$fam" -v a="${T[$phase $fam long]}" -v b="${T[$phase $fam day]}" \
      'BEGIN {printf "%-6s %-8s long %8.4f  1-day %8.4f  ratio %6.1f x\n", p, f, a, b, a / b}'
  done
done
echo "== storage (InnoDB data + indexes after ANALYZE; bytes per row)"
"${SQL[@]}" -e "ANALYZE TABLE cr_data_by_root_user_hour, cr_data_by_project_user_hour, cr_overview,
  cr_rollup_root_user, cr_rollup_project, cr_rollup_user, cr_rollup_company, cr_rollup_overview" >/dev/null
"${SQL[@]}" -e "SELECT table_name, table_rows, data_length + index_length,
  ROUND((data_length + index_length) / GREATEST(table_rows, 1)) FROM information_schema.tables
  WHERE table_schema = 'morla_report' AND table_name LIKE 'cr\_%' AND table_rows > 0
  ORDER BY table_name" | awk '{printf "%-30s %10d rows %12d bytes %6d bytes/row\n", $1, $2, $3, $4}'
# Both read each project row twice (projects, users) and each overview row
# twice (companies, all companies); -rollup also makes the month rows.
awk -v r="$ROWS" -v s="$ROLLUP_S" -v b="$BARE_S" 'BEGIN {
  printf "== -rollup: %d hourly rows in %.1f s (%.0f rows/s); bare INSERT ... SELECT ... GROUP BY of the same days: %.1f s (%.0f rows/s)\n", r, s, r / s, b, r / b }'
