#!/usr/bin/env bash
# Times the statistics job on one synthetic hour next to a bare client.
#
#   bench/job_bench.sh [ROWS_PER_TABLE]      (default 250000)
#
# Builds job_bare and statistics in build/, starts a private MariaDB and Redis
# (scripts/test-env.sh, in .test-env-bench/, stopped again on every way out)
# unless MORLA_TEST_ENV points at a running one, generates ROWS_PER_TABLE rows per log table (and user, log_op)
# in the last finished hour, loads them with LOAD DATA LOCAL INFILE, runs
# job_bare once to warm the buffer pool (discarded), and then ROUNDS rounds
# (default 3) of:
#   - the job under /usr/bin/time -v (peak memory), on emptied report tables;
#   - job_bare: the same slice queries (six in parallel per table) and the
#     same number of report rows inserted one by one per transaction;
#   - job_bare bulk: the same, with the rows inserted as multi-row inserts of
#     1,000 rows (the limit of bulk inserts);
#   - job_bare load: the same, each table's rows as one LOAD DATA LOCAL INFILE
#     from memory (the limit of bulk writes: the fastest bare client);
# in the opposite order every other round, each after MariaDB has written
# its dirty pages and purged its undo log (settle). The ratios are those of
# the medians over the rounds (the machine may be shared); every run's
# figures are printed. MariaDB's buffer
# pool is grown to hold the hour's rows and the report rows of every run.
# With JOB_PROFILE=heaptrack the job's first run is under heaptrack (its peak
# memory then includes heaptrack's own), and the largest allocations at the
# peak are printed. With JOB_PROFILE=perf its first run is under perf record,
# and the samples are kept as $BUILD/job-perf.data for perf report. KEEP_WORK=1
# keeps the work directory (the job's log among it) for a look at its phases.
# REFRESH_HOURS sets the job's refresh_hours (default 24; 0: no re-check); the
# re-check's time after the hour, per driver from its "[refresh]" line, is
# printed apart: it is not part of the hour's compute time.
# The job's compute time is taken from its log: for each driver, from
# "统计开始时间" to "数据统计成功" of the hour, so the one-second pause after an
# hour and the set-up are not counted. Nothing in the job is switched for the
# benchmark.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
ROWS=${1:-250000}
ROUNDS=${ROUNDS:-3}   # rounds of job, per-row bare and bulk bare
BUILD=${BUILD_DIR:-$ROOT/build}
# The job under test; JOB_BIN may name another build's, e.g. one from before
# a change, measured beside this tree's bare clients. JOB_BIN_BEFORE names a
# second job (one from before a change) that runs in every round right after
# the first, so that both meet the same state of the machine.
JOB_BIN=${JOB_BIN:-$BUILD/statistics/statistics}
JOB_BIN_BEFORE=${JOB_BIN_BEFORE:-}
# The bare clients to run (any of per-row, bulk, load).
BARES=${BARES:-per-row bulk load}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target statistics job_bare >/dev/null

# Every way out removes the work directory (unless KEEP_WORK) and stops the
# servers this script started (never those of a MORLA_TEST_ENV it was given).
WORK=""
OWN_ENV=""
cleanup() {
  local rc=$?
  [ -z "$WORK" ] || [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
  if [ -n "$OWN_ENV" ]; then
    scripts/test-env.sh stop "$OWN_ENV" >/dev/null 2>&1 || true
    [ "$rc" -eq 0 ] || echo "job_bench: failed (exit $rc); stopped its servers" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ -z "${MORLA_TEST_ENV:-}" ]; then
  OWN_ENV=$ROOT/.test-env-bench
  scripts/test-env.sh start "$OWN_ENV" >/dev/null
  # shellcheck disable=SC1091
  source "$OWN_ENV/env.sh"
fi
sql() { mariadb --no-defaults --local-infile=1 --socket="$MORLA_MYSQL_SOCKET" -uroot "$@"; }
# The buffer pool holds the generated hour and every run's report rows (4 KiB
# per generated row, at least 256 MiB): with less, each run's writes evict
# the log pages the next run reads, and a run's time depends on what ran
# before it.
POOL_MB=$((ROWS * 4 / 1024))
[ "$POOL_MB" -ge 256 ] || POOL_MB=256
sql -e "SET GLOBAL innodb_buffer_pool_size = $((POOL_MB << 20))"

WORK=$(mktemp -d /tmp/job-bench-XXXXXX)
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
# Empties the report tables and puts the drivers one hour back, so that the
# job's next run computes the generated hour anew; the rollups' spans end
# where the hour begins, so that the hour is rolled up as in a steady hourly
# run (added to its day and month).
reset_report() {
  sql morla_report <<SQL
TRUNCATE cr_data_by_root_user_hour; TRUNCATE cr_data_by_project_user_hour;
TRUNCATE cr_overview; TRUNCATE user_info_dt; TRUNCATE cr_source_fingerprint; TRUNCATE cr_source_watch;
TRUNCATE cr_rollup_root_user; TRUNCATE cr_rollup_project; TRUNCATE cr_rollup_user;
TRUNCATE cr_rollup_company; TRUNCATE cr_rollup_overview; TRUNCATE cr_rollup_span;
TRUNCATE cr_hourly_detail;
INSERT INTO cr_rollup_span(status_id,span_start,span_end) VALUES
  ('002',DATE('$HOUR') - INTERVAL 1 DAY,'$HOUR'),
  ('003',DATE('$HOUR') - INTERVAL 1 DAY,'$HOUR' + INTERVAL 1 HOUR);
DELETE FROM cr_report_status;
INSERT INTO cr_report_status(status_id,status_code,status_dt) VALUES ('002','OK','$HOUR'),('003','OK','$HOUR');
SQL
}

# settle: waits (60 s at most) until MariaDB has written its dirty pages and
# purged the undo log of the runs before (the history list is empty), so that
# no run pays for the writes of the load or of the run before it.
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
  [ "$dirty" -eq 0 ] && [ "$history" -eq 0 ] ||
    echo "   ($dirty dirty pages, $history undo log records to purge left after 60 s)"
}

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
refresh_hours = ${REFRESH_HOURS:-24}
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

# run_job N [BINARY]: the job's run of round N (under JOB_PROFILE in the
# first only); appends its compute time to JOB_MS, its processor time (user
# and system, the whole run) to CPU_MS and its peak memory to PEAK_KB. With
# BINARY (JOB_BIN_BEFORE), to BEFORE_MS, BEFORE_CPU_MS and BEFORE_PEAK_KB.
JOB_MS=() CPU_MS=() PEAK_KB=() BARE_MS=() BULK_MS=() LOAD_MS=() CHECK_MS=()
BEFORE_MS=() BEFORE_CPU_MS=() BEFORE_PEAK_KB=()
run_job() {
  if [ -n "${2:-}" ]; then
    local J=("${JOB_MS[@]}") C=("${CPU_MS[@]}") P=("${PEAK_KB[@]}") K=("${CHECK_MS[@]}")
    JOB_BIN=$2 JOB_PROFILE= BEFORE_TAG=" (before)" run_job "$1"
    BEFORE_MS+=("${JOB_MS[-1]}") BEFORE_CPU_MS+=("${CPU_MS[-1]}") BEFORE_PEAK_KB+=("${PEAK_KB[-1]}")
    JOB_MS=("${J[@]}") CPU_MS=("${C[@]}") PEAK_KB=("${P[@]}") CHECK_MS=("${K[@]}")
    return
  fi
  local PROFILE=()
  if [ "$1" = 1 ] && [ "${JOB_PROFILE:-}" = heaptrack ]; then
    PROFILE=(heaptrack -o "$WORK/heaptrack")
  elif [ "$1" = 1 ] && [ "${JOB_PROFILE:-}" = perf ]; then
    PROFILE=(perf record -q -F "${PERF_FREQ:-999}" --call-graph "${PERF_CALLS:-fp}" -o "$BUILD/job-perf.data")
  fi
  reset_report
  settle
  : >"$WORK/job.log"
  /usr/bin/time -v "${PROFILE[@]}" "$JOB_BIN" -config "$WORK/profile.ini" \
    >"$WORK/job.out" 2>"$WORK/time.txt" || { cat "$WORK/time.txt"; tail -20 "$WORK/job.log"; exit 1; }
  if [ "${#PROFILE[@]}" -gt 0 ] && [ "${JOB_PROFILE:-}" = heaptrack ]; then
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
  PEAK_KB+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")")
  CPU_MS+=("$(awk -F': ' '/(User|System) time \(seconds\)/ {s += $2} END {printf "%d", s * 1000}' \
    "$WORK/time.txt")")
  # Only the generated hour counts: a run after the clock passed the next hour
  # also computes that one (empty) to catch up.
  JOB_MS+=("$(python3 - "$WORK/job.log" "$HOUR" <<'PY'
import sys
from datetime import datetime
starts, ends = [], []
for line in open(sys.argv[1], encoding="utf-8"):
    if not line[:1].isdigit():
        continue
    t = datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
    if "统计开始时间：" in line:
        starts.append((t, "统计开始时间：" + sys.argv[2] in line))
    elif "数据统计成功。dt:" in line:
        ends.append(t)
assert len(starts) == len(ends), (starts, ends)
spans = [e - s for (s, ours), e in zip(starts, ends) if ours]
assert len(spans) == 2, (starts, ends)
print(round(sum(d.total_seconds() for d in spans) * 1000))
PY
)")
  CHECK_MS+=("$(sed -n 's/.*\[refresh\] .*用时 \([0-9]*\) ms.*/\1/p' "$WORK/job.log" |
    awk '{s += $1} END {printf "%d", s}')")
  echo "   job${BEFORE_TAG:-} ${JOB_MS[-1]} ms, processor ${CPU_MS[-1]} ms, peak $((PEAK_KB[-1] / 1024)) MiB," \
    "refresh re-check ${CHECK_MS[-1]} ms"
}
count() { sql -N -B morla_report -e "$1"; }
# run_bare [bulk|load]: one run of the bare client, per-row, bulk or load.
run_bare() {
  local out
  case " $BARES " in *" ${1:-per-row} "*) ;; *) return 0 ;; esac
  settle
  out=$("$BUILD/bench/job_bare" "$MORLA_DSN_LOG" "$MORLA_DSN_REPORT" "$HOUR" \
    "$N_ROOT" "$N_PROJECT" "$N_OVERVIEW" "$N_USERS" "$WORK/bare.properties" "$@")
  echo "   ${1:-per-row} bare: $out"
  local total
  total=$(sed -n 's/.*total_ms=\([0-9]*\).*/\1/p' <<<"$out")
  case "${1:-}" in
    bulk) BULK_MS+=("$total") ;;
    load) LOAD_MS+=("$total") ;;
    *) BARE_MS+=("$total") ;;
  esac
}

# The three run in ROUNDS rounds, in the opposite order every other round, so
# that the machine drifting during the run weighs on all of them alike.
for ((r = 1; r <= ROUNDS; r++)); do
  echo "== round $r"
  if ((r % 2 == 1)); then
    run_job "$r"
    [ -z "$JOB_BIN_BEFORE" ] || run_job "$r" "$JOB_BIN_BEFORE"
    if [ "$r" = 1 ]; then
      N_ROOT=$(count "select count(*) from cr_data_by_root_user_hour where dt='$HOUR'")
      N_PROJECT=$(count "select count(*) from cr_data_by_project_user_hour where dt='$HOUR'")
      N_OVERVIEW=$(count "select count(*) from cr_overview where dt='$HOUR_END'")
      N_USERS=$(count "select count(*) from user_info_dt where dt='$HOUR_END'")
    fi
    run_bare
    run_bare bulk
    run_bare load
  else
    run_bare load
    run_bare bulk
    run_bare
    [ -z "$JOB_BIN_BEFORE" ] || run_job "$r" "$JOB_BIN_BEFORE"
    run_job "$r"
  fi
done
median() {
  [ "$#" -gt 0 ] || { echo 0; return; }
  python3 -c 'import sys, statistics; print(round(statistics.median(int(x) for x in sys.argv[1:])))' "$@"
}
ratio() { python3 -c "print(round($1 / $2, 2) if $2 else '-')"; }
JOB_MED=$(median "${JOB_MS[@]}")
BARE_MED=$(median "${BARE_MS[@]}")
BULK_MED=$(median "${BULK_MS[@]}")
LOAD_MED=$(median "${LOAD_MS[@]}")
PEAK_MAX=$(printf '%s\n' "${PEAK_KB[@]}" | sort -n | tail -1)

echo
echo "rows per table:        $ROWS"
echo "report rows written:   root $N_ROOT, project-user $N_PROJECT, overview $N_OVERVIEW, new users $N_USERS"
echo "rounds:                $ROUNDS (job, $BARES; the opposite order every other round)"
echo "job compute time:      ${JOB_MS[*]} ms, median $JOB_MED (both drivers, one hour, without pauses)"
echo "job processor time:    ${CPU_MS[*]} ms, median $(median "${CPU_MS[@]}") (user and system, whole run)"
echo "refresh re-check:      ${CHECK_MS[*]} ms, median $(median "${CHECK_MS[@]}") (both drivers, ${REFRESH_HOURS:-24} hours, after the hour)"
if [ -n "$JOB_BIN_BEFORE" ]; then
  BEFORE_MED=$(median "${BEFORE_MS[@]}")
  echo "job before, compute:   ${BEFORE_MS[*]} ms, median $BEFORE_MED"
  echo "job before, processor: ${BEFORE_CPU_MS[*]} ms, median $(median "${BEFORE_CPU_MS[@]}")"
  echo "job before, peak:      $(($(printf '%s\n' "${BEFORE_PEAK_KB[@]}" | sort -n | tail -1) / 1024)) MiB"
  echo "ratio job/job before:  $(ratio "$JOB_MED" "$BEFORE_MED")"
fi
echo "per-row bare client:   ${BARE_MS[*]} ms, median $BARE_MED"
echo "bulk bare client:      ${BULK_MS[*]} ms, median $BULK_MED"
echo "load bare client:      ${LOAD_MS[*]} ms, median $LOAD_MED"
echo "ratio job/bare:        $(ratio "$JOB_MED" "$BARE_MED") (target <= 0.4)"
echo "ratio job/bulk bare:   $(ratio "$JOB_MED" "$BULK_MED") (target <= 0.8)"
echo "ratio job/load bare:   $(ratio "$JOB_MED" "$LOAD_MED") (target <= 1.1)"
echo "job peak memory:       $((PEAK_MAX / 1024)) MiB (the largest of the rounds)"
