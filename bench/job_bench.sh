#!/usr/bin/env bash
# Times the statistics job on one synthetic hour next to a bare client.
#
#   bench/job_bench.sh [ROWS_PER_TABLE]      (default 250000)
#
# Builds job_bare and statistics in build/, starts a private MariaDB and Redis
# (scripts/test-env.sh, in .test-env-bench/) unless MORLA_TEST_ENV points at a
# running one, generates ROWS_PER_TABLE rows per log table (and user, log_op)
# in the last finished hour, loads them with LOAD DATA LOCAL INFILE and runs:
#   - job_bare once to warm the buffer pool (discarded);
#   - the job under /usr/bin/time -v (peak memory);
#   - job_bare again: the same slice queries (six in parallel per table) and
#     the same number of report rows inserted one by one per transaction;
#   - job_bare bulk: the same, with the rows inserted as multi-row inserts of
#     1,000 rows (the limit of bulk writes).
# With JOB_PROFILE=heaptrack the job runs under heaptrack instead (its peak
# memory then includes heaptrack's own), and the largest allocations at the
# peak are printed. With JOB_PROFILE=perf it runs under perf record, and the
# samples are kept as $BUILD/job-perf.data for perf report. KEEP_WORK=1 keeps
# the work directory (the job's log among it) for a look at its phases.
# The job's compute time is taken from its log: for each driver, from
# "统计开始时间" to "数据统计成功" of the hour, so the one-second pause after an
# hour and the set-up are not counted. Nothing in the job is switched for the
# benchmark.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
ROWS=${1:-250000}
BUILD=${BUILD_DIR:-$ROOT/build}
# The job under test; JOB_BIN may name another build's, e.g. one from before
# a change, measured beside this tree's bare clients.
JOB_BIN=${JOB_BIN:-$BUILD/statistics/statistics}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target statistics job_bare >/dev/null

if [ -z "${MORLA_TEST_ENV:-}" ]; then
  scripts/test-env.sh start "$ROOT/.test-env-bench" >/dev/null
  # shellcheck disable=SC1091
  source "$ROOT/.test-env-bench/env.sh"
fi
sql() { mariadb --no-defaults --local-infile=1 --socket="$MORLA_MYSQL_SOCKET" -uroot "$@"; }

WORK=$(mktemp -d /tmp/job-bench-XXXXXX)
[ -n "${KEEP_WORK:-}" ] || trap 'rm -rf "$WORK"' EXIT
HOUR=$(date -u -d "$(date -u +%Y-%m-%dT%H:00:00Z) -1 hour" "+%Y-%m-%d %H:%M:%S")
HOUR_END=$(date -u -d "$(date -u +%Y-%m-%dT%H:00:00Z)" "+%Y-%m-%d %H:%M:%S")

echo "== generating $ROWS rows per table for $HOUR"
python3 "$ROOT/bench/job_gen.py" "$WORK/data" "$HOUR" "$ROWS"

echo "== loading"
load() {  # table columns
  echo "LOAD DATA LOCAL INFILE '$WORK/data/$1.tsv' INTO TABLE \`$1\` ($2);"
}
sql morla_log <<SQL
SET unique_checks=0;
TRUNCATE log_task_hour; TRUNCATE log_file; TRUNCATE log_package; TRUNCATE log_task;
TRUNCATE log_op; TRUNCATE user; TRUNCATE company; TRUNCATE project;
$(load company "id,name")
$(load project "id,company_id,name")
$(load log_task_hour "user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,allocated_bitrate,max_bitrate,min_bitrate,average_bitrate,peer_ip,traffic,period,size,start_at,finish_at")
$(load log_file "user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,state,size,finish_size,operation_at")
$(load log_package "root_user_id,root_user_name,project_id,project_name,user_id,user_name,operation,state,operation_at")
$(load log_task "user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,size,state,finish_at")
$(load log_op "operator_id,action,company_id,operation_at")
$(load user "user_id,user_name,product_code,company_id,create_at")
ANALYZE TABLE log_task_hour, log_file, log_package, log_task, log_op, user, company, project;
SQL
sql morla_report <<SQL
TRUNCATE cr_data_by_root_user_hour; TRUNCATE cr_data_by_project_user_hour;
TRUNCATE cr_overview; TRUNCATE user_info_dt; DELETE FROM cr_report_status;
INSERT INTO cr_report_status(status_id,status_code,status_dt) VALUES ('002','OK','$HOUR'),('003','OK','$HOUR');
SQL

cat >"$WORK/log.properties" <<EOF2
log4cplus.rootLogger=INFO, F
log4cplus.appender.F=log4cplus::FileAppender
log4cplus.appender.F.File=$WORK/job.log
log4cplus.appender.F.layout=log4cplus::PatternLayout
log4cplus.appender.F.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S.%q} [%p] %m%n
EOF2
sed "s#$WORK/job.log#$WORK/bare.log#" "$WORK/log.properties" >"$WORK/bare.properties"
cat >"$WORK/profile.ini" <<EOF2
[morla_statistics]
pid_file = $WORK/statistics.pid
log_file = $WORK/log.properties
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

echo "== warm-up read"
"$BUILD/bench/job_bare" "$MORLA_DSN_LOG" "$MORLA_DSN_REPORT" "$HOUR" 0 0 0 0 "$WORK/bare.properties" >/dev/null

echo "== job"
PROFILE=()
if [ "${JOB_PROFILE:-}" = heaptrack ]; then
  PROFILE=(heaptrack -o "$WORK/heaptrack")
elif [ "${JOB_PROFILE:-}" = perf ]; then
  PROFILE=(perf record -q -F "${PERF_FREQ:-999}" --call-graph "${PERF_CALLS:-fp}" -o "$BUILD/job-perf.data")
fi
/usr/bin/time -v "${PROFILE[@]}" "$JOB_BIN" -config "$WORK/profile.ini" \
  >"$WORK/job.out" 2>"$WORK/time.txt" || { cat "$WORK/time.txt"; tail -20 "$WORK/job.log"; exit 1; }
if [ "${JOB_PROFILE:-}" = heaptrack ]; then
  # Each peak place: its size, then the first frame in this project's code.
  # The profile is kept as $BUILD/job-heaptrack.zst for heaptrack_gui.
  cp "$(ls "$WORK"/heaptrack*)" "$BUILD/job-heaptrack.zst"
  heaptrack_print -f "$BUILD/job-heaptrack.zst" --print-peaks 1 --print-allocators 0 \
    --print-temporary 0 --print-leaks 0 -n 10 2>/dev/null |
    awk '/peak memory consumed over/ {head = $1; next}
      /consumed over .* calls from:/ {calls = $1 " in " $4 " calls"; shown = 0; next}
      /^ *at .*(utils|statistics|bench)\/.*\.(cc|h):/ && !shown {
        match($2, /(utils|statistics|bench)\/.*/); print calls " (of " head ") " substr($2, RSTART)
        shown = 1 }
      /^peak heap memory consumption/ {print}' || true
fi
PEAK_KB=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
JOB_MS=$(python3 - "$WORK/job.log" <<'PY'
import sys
from datetime import datetime
starts, ends = [], []
for line in open(sys.argv[1], encoding="utf-8"):
    if not line[:1].isdigit():
        continue
    t = datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
    if "统计开始时间：" in line:
        starts.append(t)
    elif "数据统计成功。dt:" in line:
        ends.append(t)
assert len(starts) == len(ends) == 2, (starts, ends)
print(round(sum((e - s).total_seconds() for s, e in zip(starts, ends)) * 1000))
PY
)
count() { sql -N -B morla_report -e "$1"; }
N_ROOT=$(count "select count(*) from cr_data_by_root_user_hour where dt='$HOUR'")
N_PROJECT=$(count "select count(*) from cr_data_by_project_user_hour where dt='$HOUR'")
N_OVERVIEW=$(count "select count(*) from cr_overview where dt='$HOUR_END'")
N_USERS=$(count "select count(*) from user_info_dt where dt='$HOUR_END'")

echo "== bare client"
BARE=$("$BUILD/bench/job_bare" "$MORLA_DSN_LOG" "$MORLA_DSN_REPORT" "$HOUR" \
  "$N_ROOT" "$N_PROJECT" "$N_OVERVIEW" "$N_USERS" "$WORK/bare.properties")
BARE_MS=$(sed -n 's/.*total_ms=\([0-9]*\).*/\1/p' <<<"$BARE")
echo "== bulk bare client"
BULK=$("$BUILD/bench/job_bare" "$MORLA_DSN_LOG" "$MORLA_DSN_REPORT" "$HOUR" \
  "$N_ROOT" "$N_PROJECT" "$N_OVERVIEW" "$N_USERS" "$WORK/bare.properties" bulk)
BULK_MS=$(sed -n 's/.*total_ms=\([0-9]*\).*/\1/p' <<<"$BULK")

echo
echo "rows per table:        $ROWS"
echo "report rows written:   root $N_ROOT, project-user $N_PROJECT, overview $N_OVERVIEW, new users $N_USERS"
echo "job compute time:      ${JOB_MS} ms (both drivers, one hour, without pauses)"
echo "bare client:           $BARE"
echo "bulk bare client:      $BULK"
echo "ratio job/bare:        $(python3 -c "print(round($JOB_MS / $BARE_MS, 2))") (target <= 0.4)"
echo "ratio job/bulk bare:   $(python3 -c "print(round($JOB_MS / $BULK_MS, 2))") (target <= 1.3)"
echo "job peak memory:       $((PEAK_KB / 1024)) MiB"
