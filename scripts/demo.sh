#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs the system end to
# end on local servers with a day of demo data:
#   packages -> build -> private MariaDB + Redis (.demo/) -> schema and
#   progress rows -> 24 hours of platform activity ending at the present hour
#   -> statistics (catches up) -> orvane -> a few real answers.
#
#   scripts/demo.sh             # run (again: resets the demo data)
#   scripts/demo.sh stop        # stop orvane and the demo's servers
#   scripts/demo.sh screenshot  # retake docs/console.png and console-dark.png from the running demo
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
DEMO=$ROOT/.demo

stop_all() {
  if [ -f "$DEMO/orvane.pid" ] && kill -0 "$(cat "$DEMO/orvane.pid")" 2>/dev/null; then
    kill "$(cat "$DEMO/orvane.pid")" 2>/dev/null || true
    sleep 1
  fi
  rm -f "$DEMO/orvane.pid"
  [ -d "$DEMO/env" ] && scripts/test-env.sh stop "$DEMO/env" >/dev/null 2>&1 || true
}

if [ "${1:-}" = "stop" ]; then
  stop_all
  echo "demo: stopped"
  exit 0
fi
if [ "${1:-}" = "screenshot" ]; then
  # The console of the running demo in headless chromium (tests/console/).
  python3 tests/console/console_test.py build --screenshot \
    "http://127.0.0.1:$(cat "$DEMO/port")" r1_session docs/console.png
  exit 0
fi

# A run that fails anywhere (the build, the servers, the job, the service)
# stops what it started and says so; a run that succeeds leaves the demo up.
on_exit() {
  local rc=$?
  [ "$rc" -eq 0 ] && return
  echo "demo: failed (exit $rc); stopping the demo's servers (logs in $DEMO/)" >&2
  stop_all
}
trap on_exit EXIT
trap 'exit 130' INT TERM

echo "== installing packages"
bash scripts/install-deps.sh
echo "== building (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target statistics orvane

stop_all
mkdir -p "$DEMO"
echo "== starting MariaDB and Redis in $DEMO/env"
scripts/test-env.sh start "$DEMO/env"
# shellcheck disable=SC1091
source "$DEMO/env/env.sh"
SQL=(mariadb --no-defaults --socket="$MORLA_MYSQL_SOCKET" -uroot)

END_HOUR=$(date -u +"%Y-%m-%d %H:00:00")
FIRST_HOUR=$(date -u -d "$END_HOUR 24 hours ago" +"%Y-%m-%d %H:00:00")
echo "== demo data: 24 hours from $FIRST_HOUR to $END_HOUR (UTC)"
for t in log_task_hour log_file log_package log_task log_op user company project; do
  "${SQL[@]}" morla_log -e "TRUNCATE TABLE \`$t\`"
done
for t in cr_data_by_root_user_hour cr_data_by_project_user_hour cr_overview user_info_dt; do
  "${SQL[@]}" morla_report -e "TRUNCATE TABLE $t"
done
python3 scripts/gen_demo_data.py --end "$END_HOUR" --hours 24 | "${SQL[@]}" morla_log
{ echo "SET @first_hour='$FIRST_HOUR';"; cat schema/progress.sql; } | "${SQL[@]}" morla_report

write_common() {
  cat <<INI
[db_log]
url = $MORLA_DSN_LOG
max_life_time = 3600
max_open_conns = 16
max_idle_conns = 8

[db_report]
url = $MORLA_DSN_REPORT
max_life_time = 3600
max_open_conns = 16
max_idle_conns = 8

[db_user]
url = $MORLA_DSN_USER
max_life_time = 3600
max_open_conns = 2
max_idle_conns = 1

[redis]
url = $MORLA_REDIS_URL
max_idles = 8
idle_timeout = 240
INI
}
cat >"$DEMO/log4cplus.properties" <<PROPS
log4cplus.rootLogger=INFO, FILE
log4cplus.appender.FILE=log4cplus::RollingFileAppender
log4cplus.appender.FILE.File=$DEMO/logs/morla.log
log4cplus.appender.FILE.MaxFileSize=20MB
log4cplus.appender.FILE.MaxBackupIndex=3
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S} [%-5p] %m%n
PROPS
mkdir -p "$DEMO/logs"
{
  printf '[morla_statistics]\ndebug_mode = false\npid_file = %s\nlog_file = %s\n\n' \
    "$DEMO/statistics.pid" "$DEMO/log4cplus.properties"
  write_common
} >"$DEMO/statistics.ini"
PORT=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
{
  printf '[orvane]\nauth_mode = false\nlog_file = %s\n\n' "$DEMO/log4cplus.properties"
  printf '[http]\naddr = 127.0.0.1:%s\nshow_req = false\nshow_rsp = false\n\n' "$PORT"
  printf '[url]\nurl_get_project_list = http://127.0.0.1:9/unused\n'
  printf 'url_get_unfinished_task_traffic = http://127.0.0.1:9/unused\n'
  printf 'url_auth_morla = http://127.0.0.1:9/auth\n\n'
  write_common
} >"$DEMO/orvane.ini"

echo "== running statistics until it has caught up (about a minute: one second per hour and driver)"
# The job's standard output carries the company overview's diagnostic lines.
if ! build/statistics/statistics -type 2 -config "$DEMO/statistics.ini" >"$DEMO/logs/statistics.out" 2>&1; then
  echo "statistics failed; see $DEMO/logs/" >&2
  exit 1
fi
"${SQL[@]}" morla_report -e "SELECT status_id, status_code, status_dt FROM cr_report_status ORDER BY status_id"

echo "$PORT" >"$DEMO/port"
echo "== starting orvane on 127.0.0.1:$PORT"
nohup build/orvane/orvane -config "$DEMO/orvane.ini" >"$DEMO/logs/orvane.out" 2>&1 &
echo $! >"$DEMO/orvane.pid"
up=no
for _ in $(seq 1 50); do
  curl -fs "http://127.0.0.1:$PORT/index.html" >/dev/null 2>&1 && { up=yes; break; }
  kill -0 "$(cat "$DEMO/orvane.pid")" 2>/dev/null || break
  sleep 0.2
done
if [ "$up" != yes ]; then
  echo "orvane did not start; see $DEMO/logs/orvane.out and $DEMO/logs/morla.log" >&2
  exit 1
fi

TODAY=$(date -u +%Y-%m-%d)
YESTERDAY=$(date -u -d yesterday +%Y-%m-%d)
NOW_S=$(date -u +%s)
ask() {
  local path=$1
  shift
  echo
  printf '$ curl -s'
  [ $# -eq 0 ] || printf ' %q' "$@"
  printf " '%s'\n" "http://127.0.0.1:$PORT$path"
  curl -s "$@" "http://127.0.0.1:$PORT$path"
  echo
}
H=(-H 'x-us-authtype: 1' -H 'x-us-token: r1_session')
ask "/morla/api/v1/stat/root/daily?dt_start=$YESTERDAY&dt_end=$TODAY&time_zone=-8" "${H[@]}"
ask "/morla/api/v1/stat/root/sum?dt_start=$YESTERDAY&dt_end=$TODAY&time_zone=0" "${H[@]}"
ask "/morla/api/v1/stat/project/total?project_id=p11" "${H[@]}"
ask "/morla/api/v1/stat/overview/daily?dt_start=$YESTERDAY&dt_end=$TODAY"
ask "/morla/api/v1/stat/company/sum?dt_start=$YESTERDAY&dt_end=$TODAY&company_id=c200"
ask "/morla/api/v1/stat/root/realtime?start_at=$((NOW_S - 7200))&end_at=$NOW_S" "${H[@]}"

cat <<MSG

The demo is running:
  orvane      http://127.0.0.1:$PORT   (profile $DEMO/orvane.ini)
  console     http://127.0.0.1:$PORT/console/
              paste the token r1_session (auth type 1): the root user r1's figures
  logs        $DEMO/logs/
  MariaDB     socket $MORLA_MYSQL_SOCKET (mariadb --no-defaults --socket=... -uroot morla_report)
Stop everything with: scripts/demo.sh stop
MSG
