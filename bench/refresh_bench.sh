#!/usr/bin/env bash
# Times the refresh window's re-check in steady state, beside the hour's
# compute, in one run of the script.
#
#   bench/refresh_bench.sh [ROWS_PER_TABLE] [WINDOW_HOURS]   (default 250000, 24; window >= 6)
#
# Starts a private MariaDB and Redis (scripts/test-env.sh, in
# .test-env-refresh/, stopped again on every way out) unless MORLA_TEST_ENV
# points at a running one, then:
#  1. generates (bench/job_gen.py, a seed per hour) and loads WINDOW_HOURS
#     hours of ROWS_PER_TABLE rows per log table (and user, log_op), ending
#     two hours ago, and lets the job compute them all (refresh_hours =
#     WINDOW_HOURS): the window is full of computed hours;
#  2. loads the last finished hour, as it comes in during an hour, and moves
#     the watch's start a window and a day back, as after a day of hourly
#     runs (so that no full pass is due: refresh_full_hours stays at its
#     default);
#  3. ROUNDS times (default 3): puts both progress rows and the watch back as
#     they were after 1 and 2, and runs the job: it computes the last hour and
#     re-checks with nothing late. Ratio: the re-check's time (both drivers,
#     their "[refresh] 检查 …用时" lines) over the hour's compute (both
#     drivers, "统计开始时间" to "数据统计成功");
#  4. adds LATE rows (default 100) per log table to three hours of the window
#     and runs the job: the re-check plus the three replaced hours;
#  5. once with refresh_full_hours = 0: the re-check that reads the whole
#     window (as every run did before the watch), for comparison.
# Every run is after MariaDB has written its dirty pages and purged its undo
# log. KEEP_WORK=1 keeps the work directory (the job's log among it).
# REUSE=1 starts at 3 with the rows and hours that an earlier run left in
# .test-env-refresh (the servers' data survive their stop).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
ROWS=${1:-250000}
WINDOW=${2:-24}
ROUNDS=${ROUNDS:-3}
LATE=${LATE:-100}
BUILD=${BUILD_DIR:-$ROOT/build}
JOB_BIN=${JOB_BIN:-$BUILD/statistics/statistics}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target statistics >/dev/null

WORK=""
OWN_ENV=""
cleanup() {
  local rc=$?
  [ -z "$WORK" ] || [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
  if [ -n "$OWN_ENV" ]; then
    scripts/test-env.sh stop "$OWN_ENV" >/dev/null 2>&1 || true
    [ "$rc" -eq 0 ] || echo "refresh_bench: failed (exit $rc); stopped its servers" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ -z "${MORLA_TEST_ENV:-}" ]; then
  OWN_ENV=$ROOT/.test-env-refresh
  scripts/test-env.sh start "$OWN_ENV" >/dev/null
  # shellcheck disable=SC1091
  source "$OWN_ENV/env.sh"
fi
sql() { mariadb --no-defaults --local-infile=1 --socket="$MORLA_MYSQL_SOCKET" -uroot "$@"; }
# The buffer pool holds the last hour's rows and the window's time indexes
# (4 KiB per generated row of one hour, twice; at least 512 MiB).
POOL_MB=$((ROWS * 8 / 1024))
[ "$POOL_MB" -ge 512 ] || POOL_MB=512
sql -e "SET GLOBAL innodb_buffer_pool_size = $((POOL_MB << 20))"

WORK=$(mktemp -d /tmp/refresh-bench-XXXXXX)
if [ -n "${REUSE:-}" ]; then
  NOW_HOUR=$(sql -N -B morla_report -e "select now_hour from bench_meta")
else
  NOW_HOUR=$(date -u +%Y-%m-%dT%H:00:00Z)
fi
hour_at() { date -u -d "$NOW_HOUR $1 hour" "+%Y-%m-%d %H:%M:%S"; }
LAST=$(hour_at -1)             # computed by each measured run
FIRST=$(hour_at "-$((WINDOW + 1))")

load_hour() {  # hour seed
  local dir=$WORK/data
  rm -rf "$dir"
  python3 "$ROOT/bench/job_gen.py" "$dir" "$1" "$ROWS" "$2"
  # job_gen names its users after their number: one set per hour.
  sed -i "s/^n\([0-9]*\)\t/n$2x\1\t/" "$dir/user.tsv"
  sql morla_log <<SQL
SET unique_checks=0;
LOAD DATA LOCAL INFILE '$dir/log_task_hour.tsv' INTO TABLE log_task_hour (user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,allocated_bitrate,max_bitrate,min_bitrate,average_bitrate,peer_ip,traffic,period,size,start_at,finish_at);
LOAD DATA LOCAL INFILE '$dir/log_file.tsv' INTO TABLE log_file (user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,state,size,finish_size,operation_at);
LOAD DATA LOCAL INFILE '$dir/log_package.tsv' INTO TABLE log_package (root_user_id,root_user_name,project_id,project_name,user_id,user_name,operation,state,operation_at);
LOAD DATA LOCAL INFILE '$dir/log_task.tsv' INTO TABLE log_task (user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,size,state,finish_at);
LOAD DATA LOCAL INFILE '$dir/log_op.tsv' INTO TABLE log_op (operator_id,action,company_id,operation_at);
LOAD DATA LOCAL INFILE '$dir/user.tsv' INTO TABLE user (user_id,user_name,product_code,company_id,create_at);
SQL
}

cat >"$WORK/log.properties" <<EOF2
log4cplus.rootLogger=INFO, F
log4cplus.appender.F=log4cplus::FileAppender
log4cplus.appender.F.File=$WORK/job.log
log4cplus.appender.F.layout=log4cplus::PatternLayout
log4cplus.appender.F.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S.%q} [%p] %m%n
EOF2
profile() {  # extra lines of [morla_statistics]
  cat >"$WORK/profile.ini" <<EOF2
[morla_statistics]
pid_file = $WORK/statistics.pid
log_file = $WORK/log.properties
refresh_hours = $WINDOW
$1
[db_log]
url = $MORLA_DSN_LOG
max_open_conns = 16
max_idle_conns = 16
[db_report]
url = $MORLA_DSN_REPORT
max_open_conns = 4
max_idle_conns = 4
[db_user]
url = $MORLA_DSN_USER
[redis]
url = $MORLA_REDIS_URL
max_idles = 16
EOF2
}

# settle: as in bench/job_bench.sh.
settle() {
  local pct dirty=1 history=1 i
  pct=$(sql -N -B -e "select @@global.innodb_max_dirty_pages_pct")
  sql -e "SET GLOBAL innodb_max_dirty_pages_pct = 0"
  for ((i = 0; i < 600; i++)); do
    read -r dirty history < <(sql -N -B -e "select
      sum(if(variable_name = 'INNODB_BUFFER_POOL_PAGES_DIRTY', variable_value, 0)),
      sum(if(variable_name = 'INNODB_HISTORY_LIST_LENGTH', variable_value, 0))
      from information_schema.global_status")
    [ "$dirty" -eq 0 ] && [ "$history" -eq 0 ] && break
    sleep 0.1
  done
  sql -e "SET GLOBAL innodb_max_dirty_pages_pct = $pct"
}

# run_job: one run on a fresh log; prints "COMPUTE_MS CHECK_MS REPLACED_MS
# REPLACED_HOURS FULL_TABLES": the computed hour (LAST) and the re-check, both
# drivers, and the hours the re-check replaced (their spans added up).
run_job() {
  settle
  : >"$WORK/job.log"
  "$JOB_BIN" -config "$WORK/profile.ini" >"$WORK/job.out" 2>&1 ||
    { tail -20 "$WORK/job.log"; exit 1; }
  python3 - "$WORK/job.log" "$LAST" <<'PY'
import re, sys
from datetime import datetime
compute = check = replaced = hours = full = 0
start = None
for line in open(sys.argv[1], encoding="utf-8"):
    if not line[:1].isdigit():
        continue
    t = datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
    if "统计开始时间：" in line:
        start = (t, "统计开始时间：" + sys.argv[2] in line, "[refresh]" in line)
    elif "数据统计成功。dt:" in line and start:
        ms = (t - start[0]).total_seconds() * 1000
        if start[2]:
            replaced += ms
            hours += 1
        elif start[1]:
            compute += ms
        start = None
    m = re.search(r"\[refresh\] 检查 .*用时 (\d+) ms", line)
    if m:
        check += int(m.group(1))
    m = re.search(r"读取整个窗口的表 (\d+) 个", line)
    if m:
        full += int(m.group(1))
print(round(compute), check, round(replaced), hours, full)
PY
}
profile ""

if [ -z "${REUSE:-}" ]; then
echo "== $WINDOW hours of $ROWS rows per table, $FIRST to $(hour_at -2)"
sql morla_log -e "TRUNCATE log_task_hour; TRUNCATE log_file; TRUNCATE log_package;
  TRUNCATE log_task; TRUNCATE log_op; TRUNCATE user; TRUNCATE company; TRUNCATE project;"
python3 "$ROOT/bench/job_gen.py" "$WORK/data" "$FIRST" 1 >/dev/null
sql morla_log -e "LOAD DATA LOCAL INFILE '$WORK/data/company.tsv' INTO TABLE company (id,name);
  LOAD DATA LOCAL INFILE '$WORK/data/project.tsv' INTO TABLE project (id,company_id,name);"
for ((i = WINDOW + 1; i >= 2; i--)); do load_hour "$(hour_at "-$i")" "$i"; done
sql morla_log -e "ANALYZE TABLE log_task_hour, log_file, log_package, log_task, log_op, user" >/dev/null
sql morla_report <<SQL
TRUNCATE cr_data_by_root_user_hour; TRUNCATE cr_data_by_project_user_hour;
TRUNCATE cr_overview; TRUNCATE user_info_dt; TRUNCATE cr_source_fingerprint; TRUNCATE cr_source_watch;
DELETE FROM job_lease; DELETE FROM cr_report_status;
INSERT INTO cr_report_status(status_id,status_code,status_dt) VALUES ('002','OK','$FIRST'),('003','OK','$FIRST');
SQL

echo "== computing the window"
run_job >/dev/null
echo "== loading the last hour, $LAST"
load_hour "$LAST" 1
sql morla_report -e "DROP TABLE IF EXISTS bench_watch; CREATE TABLE bench_watch AS SELECT * FROM cr_source_watch;
  DROP TABLE IF EXISTS bench_meta; CREATE TABLE bench_meta AS SELECT '$NOW_HOUR' AS now_hour;"
fi

COMPUTE=() CHECK=() RATIO=()
for ((r = 1; r <= ROUNDS; r++)); do
  sql morla_report -e "DELETE FROM cr_source_watch; INSERT INTO cr_source_watch SELECT * FROM bench_watch;
    UPDATE cr_source_watch SET watch_since = utc_timestamp() - INTERVAL $((WINDOW + 24)) HOUR;
    UPDATE cr_report_status SET status_code = 'OK', status_dt = '$LAST', status_dt_tmp = NULL;"
  read -r c k _ _ f < <(run_job)
  [ "$f" -eq 0 ] || echo "   (round $r read $f whole windows)"
  COMPUTE+=("$c") CHECK+=("$k")
  RATIO+=("$(python3 -c "print(round(100 * $k / $c, 1))")")
  echo "   round $r: hour's compute $c ms, re-check with nothing late $k ms (${RATIO[-1]} %)"
done

echo "== late rows: $LATE per log table in three hours of the window"
# Three hours of the window (at least 6 hours): the newest but one, the
# middle and the oldest but one (the window may have moved on an hour since
# the script started).
for back in 2 $((WINDOW / 2 > 3 ? WINDOW / 2 : 3)) $((WINDOW - 1)); do
  H=$(hour_at "-$back")
  sql morla_log <<SQL
INSERT INTO log_task_hour (user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,allocated_bitrate,max_bitrate,min_bitrate,average_bitrate,peer_ip,traffic,period,size,start_at,finish_at)
  SELECT user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,allocated_bitrate,max_bitrate,min_bitrate,average_bitrate,peer_ip,traffic,period,size,start_at,finish_at
  FROM log_task_hour WHERE finish_at > '$H' AND finish_at < '$H' + INTERVAL 1 HOUR LIMIT $LATE;
INSERT INTO log_file (user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,state,size,finish_size,operation_at)
  SELECT user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,state,size,finish_size,operation_at
  FROM log_file WHERE operation_at >= '$H' AND operation_at < '$H' + INTERVAL 1 HOUR LIMIT $LATE;
INSERT INTO log_package (root_user_id,root_user_name,project_id,project_name,user_id,user_name,operation,state,operation_at)
  SELECT root_user_id,root_user_name,project_id,project_name,user_id,user_name,operation,state,operation_at
  FROM log_package WHERE operation_at >= '$H' AND operation_at < '$H' + INTERVAL 1 HOUR LIMIT $LATE;
INSERT INTO log_task (user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,size,state,finish_at)
  SELECT user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,size,state,finish_at
  FROM log_task WHERE finish_at >= '$H' AND finish_at < '$H' + INTERVAL 1 HOUR LIMIT $LATE;
INSERT INTO log_op (operator_id,action,company_id,operation_at)
  SELECT operator_id,action,company_id,operation_at
  FROM log_op WHERE operation_at >= '$H' AND operation_at < '$H' + INTERVAL 1 HOUR LIMIT $LATE;
INSERT INTO user (user_id,user_name,product_code,company_id,create_at)
  SELECT concat('late', user_id),user_name,product_code,company_id,create_at
  FROM user WHERE create_at >= '$H' AND create_at < '$H' + INTERVAL 1 HOUR LIMIT $LATE;
SQL
done
read -r _ LATE_CHECK LATE_REPLACED LATE_HOURS LATE_FULL < <(run_job)

echo "== the whole window read (refresh_full_hours = 0)"
profile "refresh_full_hours = 0"
read -r _ FULL_CHECK _ _ FULL_TABLES < <(run_job)

median() { python3 -c 'import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
CM=$(median "${COMPUTE[@]}")
KM=$(median "${CHECK[@]}")
echo
echo "rows per table and hour:   $ROWS; window $WINDOW hours"
echo "hour's compute:            ${COMPUTE[*]} ms, median $CM (both drivers)"
echo "re-check, nothing late:    ${CHECK[*]} ms, median $KM (both drivers)"
echo "re-check / hour:           ${RATIO[*]} %, median $(median "${RATIO[@]}") % (target <= 5 %)"
echo "late rows in 3 hours:      re-check $LATE_CHECK ms + $LATE_HOURS driver-hours replaced in $LATE_REPLACED ms" \
  "(= $(python3 -c "print(round($LATE_REPLACED / (3 * $CM), 2))") x three hours' compute; whole windows read: $LATE_FULL)"
echo "re-check of the whole window: $FULL_CHECK ms ($(python3 -c "print(round(100 * $FULL_CHECK / $CM, 1))") % of the hour; $FULL_TABLES table windows read)"
