#!/usr/bin/env bash
# The report database on a three-node MariaDB Galera cluster, on loopback.
#
#   scripts/cluster-test.sh [BUILD_DIR]                  # CI: 4 hours x 2,000 rows per log table
#   HOURS=6 ROWS=25000 scripts/cluster-test.sh build     # the full fixture
#   KEEP=1 ...                                           # keep the private directory
#
# Starts, as the current user and in a private directory: three Galera nodes
# (nodes 2 and 3 join by rsync state transfer), one plain MariaDB server as
# the single-server reference, and two Redis servers. bench/job_gen.py
# writes HOURS hours of log rows, loaded into both databases. Then:
#   1. the job runs on the single server and, at the same time, through node 1
#      of the cluster; node 2 is stopped while the cluster's run is under way;
#   2. orvane instances read from node 2 and node 3: the one on node 2 answers
#      {"errno":199} while the node is down, and the answers of a single-server
#      instance once the node is back (incremental state transfer);
#   3. the report tables are identical on the three nodes (CHECKSUM TABLE) and
#      hold the single server's rows (every column but the generated id:
#      Galera interleaves the nodes' auto-increment values).
# In the last three minutes of an hour it waits for the next one before the
# runs. Stops everything it started on every way out. Exit status 0 when all
# holds.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
HOURS=${HOURS:-4}
ROWS=${ROWS:-2000}
GALERA=${GALERA:-/usr/lib/galera/libgalera_smm.so}
WORK=$(mktemp -d /tmp/morla-cluster.XXXXXX)
# Run as root, the rsync daemon that receives a state transfer drops to the
# user "nobody": it must reach the joiners' data directories.
chmod 711 "$WORK"
PIDS=()      # every server and service started, stopped in reverse order
declare -A PID  # of each database server by name

say() { echo "cluster-test: $*"; }
fail() {
  echo "cluster-test: FAIL: $*" >&2
  exit 1
}

cleanup() {
  local i pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ -n "${KEEP:-}" ]; then say "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ports() {  # N distinct free loopback ports
  python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# mysql_port, gcomm, ist, sst of nodes 1 to 3; the single server; two Redis;
# three services.
read -r -a P <<<"$(ports 18)"
SINGLE_PORT=${P[12]} REDIS_SINGLE=${P[13]} REDIS_CLUSTER=${P[14]}
SVC_SINGLE=${P[15]} SVC2=${P[16]} SVC3=${P[17]}
USER_OPT=()
[ "$(id -u)" -eq 0 ] && USER_OPT=(user=root)
GCOMM=gcomm://127.0.0.1:${P[1]},127.0.0.1:${P[5]},127.0.0.1:${P[9]}

write_cnf() {  # NAME PORT [galera node number]
  local name=$1 port=$2 n=${3:-} dir=$WORK/$1
  mkdir -p "$dir/data"
  {
    echo "[mysqld]"
    echo "datadir=$dir/data"
    echo "socket=$dir/mysql.sock"
    echo "pid-file=$dir/mysqld.pid"
    echo "log-error=$dir/error.log"
    echo "port=$port"
    echo "bind-address=127.0.0.1"
    printf '%s\n' "${USER_OPT[@]}"
    echo "skip-name-resolve"
    echo "innodb-buffer-pool-size=128M"
    echo "innodb-flush-log-at-trx-commit=2"
    echo "max-connections=300"
    echo "character-set-server=utf8mb4"
    echo "collation-server=utf8mb4_bin"
    echo "default-time-zone=+00:00"
    echo "local-infile=1"
    if [ -n "$n" ]; then
      local base=$(((n - 1) * 4))
      # Node 1 keeps a binary log: the sizes of the job's transactions.
      [ "$n" = 1 ] && printf 'log-bin=%s\nserver-id=1\n' "$dir/binlog"
      echo "binlog_format=ROW"
      echo "default-storage-engine=InnoDB"
      echo "innodb_autoinc_lock_mode=2"
      echo "wsrep_on=ON"
      echo "wsrep_provider=$GALERA"
      echo "wsrep_cluster_name=morla-test"
      echo "wsrep_cluster_address=$GCOMM"
      echo "wsrep_node_name=node$n"
      echo "wsrep_node_address=127.0.0.1:${P[base + 1]}"
      echo "wsrep_provider_options=\"gmcast.listen_addr=tcp://127.0.0.1:${P[base + 1]};ist.recv_addr=127.0.0.1:${P[base + 2]};gcache.size=256M\""
      echo "wsrep_sst_receive_address=127.0.0.1:${P[base + 3]}"
      echo "wsrep_sst_method=rsync"
    fi
    echo "[client]"
    echo "socket=$dir/mysql.sock"
    echo "user=root"
  } >"$WORK/$name.cnf"
}

sql() {  # NAME [mariadb arguments...]: root on the server's socket
  local name=$1
  shift
  mariadb --defaults-file="$WORK/$name.cnf" --local-infile=1 -N -B "$@"
}

start_server() {  # NAME [mariadbd arguments...]
  local name=$1
  shift
  mariadbd --defaults-file="$WORK/$name.cnf" "$@" >/dev/null 2>&1 &
  PIDS+=($!)
  PID[$name]=$!
}

wait_ready() {  # NAME: accepts queries (a Galera node: synced with the cluster)
  local name=$1 state query="SELECT 'Synced'"
  [ "$name" = single ] || query="SELECT variable_value FROM information_schema.global_status
    WHERE variable_name = 'wsrep_local_state_comment'"
  for _ in $(seq 1 300); do
    state=$(timeout 5 mariadb --defaults-file="$WORK/$name.cnf" -N -B -e "$query" 2>/dev/null || true)
    [ "$state" = Synced ] && return 0
    kill -0 "${PID[$name]}" 2>/dev/null || break
    sleep 0.5
  done
  tail -30 "$WORK/$name/error.log" >&2
  fail "$name did not come up (log: $WORK/$name/error.log)"
}

stop_server() {  # NAME: a clean shutdown
  local name=$1 pid=${PID[$1]}
  kill "$pid"
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.2; done
  fail "$name did not stop"
}

FIRST=$(date -u -d "$(date -u +%Y-%m-%dT%H:00:00Z) -$HOURS hour" "+%Y-%m-%d %H:%M:%S")

say "data directories (one initialisation, copied)"
for n in 1 2 3; do write_cnf "node$n" "${P[(n - 1) * 4]}" "$n"; done
write_cnf single "$SINGLE_PORT"
mariadb-install-db --defaults-file="$WORK/single.cnf" --auth-root-authentication-method=socket \
  --skip-test-db >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "mariadb-install-db"; }
cp -a "$WORK/single/data/." "$WORK/node1/data/"
if [ "$(id -u)" -eq 0 ]; then chown nobody: "$WORK/node2/data" "$WORK/node3/data"; fi

say "node 1 (new cluster) and the single server"
start_server node1 --wsrep-new-cluster
start_server single
wait_ready node1
wait_ready single

say "schema and $HOURS hours x $ROWS rows per log table from $FIRST"
for hour in $(seq 0 $((HOURS - 1))); do
  at=$(date -u -d "$FIRST UTC +$hour hour" "+%Y-%m-%d %H:%M:%S")
  python3 "$ROOT/bench/job_gen.py" "$WORK/data/$hour" "$at" "$ROWS" "$((hour + 7))"
  sed -i "s/^n/h${hour}n/" "$WORK/data/$hour/user.tsv"  # new users' ids differ per hour
done
load() {  # HOUR TABLE COLUMNS
  echo "LOAD DATA LOCAL INFILE '$WORK/data/$1/$2.tsv' INTO TABLE \`$2\` ($3);"
}
{
  echo "CREATE DATABASE morla_log; CREATE DATABASE morla_report; CREATE DATABASE morla_user;"
  echo "CREATE USER morla@'127.0.0.1' IDENTIFIED BY 'cluster-pw';"
  echo "GRANT ALL ON morla_log.* TO morla@'127.0.0.1'; GRANT ALL ON morla_report.* TO morla@'127.0.0.1';"
  echo "GRANT ALL ON morla_user.* TO morla@'127.0.0.1';"
  echo "USE morla_log;"
  cat "$ROOT/schema/log.sql"
  echo "USE morla_report;"
  cat "$ROOT/schema/report.sql"
  echo "SET @first_hour='$FIRST';"
  cat "$ROOT/schema/progress.sql"
  echo "USE morla_log;"
  load 0 company "id,name"
  load 0 project "id,company_id,name"
  for hour in $(seq 0 $((HOURS - 1))); do
    load "$hour" log_task_hour "user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,allocated_bitrate,max_bitrate,min_bitrate,average_bitrate,peer_ip,traffic,period,size,start_at,finish_at"
    load "$hour" log_file "user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,state,size,finish_size,operation_at"
    load "$hour" log_package "root_user_id,root_user_name,project_id,project_name,user_id,user_name,operation,state,operation_at"
    load "$hour" log_task "user_id,user_name,project_id,project_name,root_user_id,root_user_name,operation,size,state,finish_at"
    load "$hour" log_op "operator_id,action,company_id,operation_at"
    load "$hour" user "user_id,user_name,product_code,company_id,create_at"
  done
} >"$WORK/load.sql"
sql node1 <"$WORK/load.sql" >/dev/null
sql single <"$WORK/load.sql" >/dev/null

say "nodes 2 and 3 join (rsync state transfer)"
start_server node2
wait_ready node2
start_server node3
wait_ready node3
[ "$(sql node1 -e "SHOW STATUS LIKE 'wsrep_cluster_size'" | cut -f2)" = 3 ] || fail "cluster size is not 3"

for r in $REDIS_SINGLE $REDIS_CLUSTER; do
  redis-server --bind 127.0.0.1 --port "$r" --dir "$WORK" --save "" --appendonly no \
    --logfile "$WORK/redis-$r.log" >/dev/null &
  PIDS+=($!)
done
for r in $REDIS_SINGLE $REDIS_CLUSTER; do
  for _ in $(seq 1 100); do redis-cli -p "$r" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
done

dsn() { echo "morla:cluster-pw@tcp(127.0.0.1:$1)/$2"; }
log_properties() {  # NAME
  cat >"$WORK/$1.properties" <<EOF
log4cplus.rootLogger=INFO, F
log4cplus.appender.F=log4cplus::FileAppender
log4cplus.appender.F.File=$WORK/$1.log
log4cplus.appender.F.layout=log4cplus::PatternLayout
log4cplus.appender.F.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S.%q} [%p] %m%n
EOF
}
common_sections() {  # MYSQL_PORT REDIS_PORT [DSN_OPTIONS]
  cat <<EOF
[db_log]
url = $(dsn "$1" morla_log)${3:-}
max_open_conns = 16
max_idle_conns = 8
[db_report]
url = $(dsn "$1" morla_report)${3:-}
max_open_conns = 16
max_idle_conns = 8
[db_user]
url = $(dsn "$1" morla_user)
[redis]
url = redis://127.0.0.1:$2
EOF
}
job_profile() {  # NAME MYSQL_PORT REDIS_PORT
  log_properties "$1"
  {
    printf '[morla_statistics]\npid_file = %s\nlog_file = %s\n' "$WORK/$1.pid" "$WORK/$1.properties"
    common_sections "$2" "$3"
  } >"$WORK/$1.ini"
}
start_service() {  # NAME HTTP_PORT MYSQL_PORT REDIS_PORT
  log_properties "$1"
  {
    printf '[orvane]\nauth_mode = false\nlog_file = %s\n' "$WORK/$1.properties"
    printf '[http]\naddr = 127.0.0.1:%s\n' "$2"
    printf '[url]\nurl_get_project_list = http://127.0.0.1:9/x\n'
    printf 'url_get_unfinished_task_traffic = http://127.0.0.1:9/x\nurl_auth_morla = http://127.0.0.1:9/x\n'
    common_sections "$3" "$4" "?readTimeout=10s"
  } >"$WORK/$1.ini"
  "$BUILD/orvane/orvane" -config "$WORK/$1.ini" >"$WORK/$1.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do curl -fs -o /dev/null "http://127.0.0.1:$2/index.html" && return 0; sleep 0.1; done
  fail "orvane $1 did not come up"
}

say "the job: single server and node 1 at once; node 2 stops during the run"
job_profile job-single "$SINGLE_PORT" "$REDIS_SINGLE"
job_profile job-cluster "${P[0]}" "$REDIS_CLUSTER"
start_service svc2 "$SVC2" "${P[4]}" "$REDIS_CLUSTER"
start_service svc3 "$SVC3" "${P[8]}" "$REDIS_CLUSTER"
# Both runs compute every whole hour up to now: in the last three minutes of
# an hour, wait for the next one, so that they compute the same hours.
if [ "$(date -u +%M)" -ge 57 ]; then
  say "waiting for the next hour"
  while [ "$(date -u +%M)" -ge 57 ]; do sleep 1; done
fi
LAST_END=$(date -u "+%Y-%m-%d %H:00:00")
read -r BINLOG_FILE BINLOG_POS _ <<<"$(sql node1 -e "SHOW MASTER STATUS")"
"$BUILD/statistics/statistics" -config "$WORK/job-single.ini" >"$WORK/job-single.out" 2>&1 &
JOB_SINGLE=$!
PIDS+=("$JOB_SINGLE")
"$BUILD/statistics/statistics" -config "$WORK/job-cluster.ini" >"$WORK/job-cluster.out" 2>&1 &
JOB_CLUSTER=$!
PIDS+=("$JOB_CLUSTER")
for _ in $(seq 1 600); do
  [ "$(sql node1 morla_report -e "SELECT status_dt > '$FIRST' FROM cr_report_status WHERE status_id = '002'")" = 1 ] && break
  kill -0 "$JOB_CLUSTER" 2>/dev/null || break
  sleep 0.2
done
stop_server node2
kill -0 "$JOB_CLUSTER" 2>/dev/null || fail "the job ended before node 2 stopped (raise HOURS)"
say "node 2 stopped while the job runs"

# Answers are compared after the Redis cache of the instances is emptied, so
# that each one comes from the instance's own node.
ROUTE_START=$(date -u -d "$FIRST UTC -1 day" +%Y-%m-%d)
ROUTE_END=$(date -u -d "now +1 day" +%Y-%m-%d)
RANGE="dt_start=$ROUTE_START&dt_end=$ROUTE_END"
ROUTES=(
  "/morla/api/v1/stat/root/daily?$RANGE&time_zone=-8"
  "/morla/api/v1/stat/root/sum?$RANGE&time_zone=3"
  "/morla/api/v1/stat/root/total"
  "/morla/api/v1/stat/project/daily?$RANGE&time_zone=0&project_id=p000042"
  "/morla/api/v1/stat/user/total"
  "/morla/api/v1/stat/company/daily?$RANGE&company_id=c00007"
  "/morla/api/v1/stat/overview/sum?$RANGE"
)
answers() {  # PORT OUT_FILE: status and body of every route, one per line
  local route
  : >"$2"
  redis-cli -p "$REDIS_CLUSTER" -n 4 flushdb >/dev/null
  redis-cli -p "$REDIS_SINGLE" -n 4 flushdb >/dev/null
  for route in "${ROUTES[@]}"; do
    curl -s -w ' %{http_code}\n' -H 'x-us-authtype: 1' -H 'x-us-token: r00001_s' \
      "http://127.0.0.1:$1$route" >>"$2"
  done
}
answers "$SVC2" "$WORK/svc2-down.txt"
if grep -qv '^{"errno":199} 500$' "$WORK/svc2-down.txt"; then
  cat "$WORK/svc2-down.txt" >&2
  fail "the instance on the stopped node 2 did not answer errno 199"
fi

wait "$JOB_CLUSTER" || fail "the job on the cluster ended with status $?"
wait "$JOB_SINGLE" || fail "the job on the single server ended with status $?"
say "both runs done"
# The job's largest transaction, from node 1's binary log, against the
# cluster's limits on a write set (0 rows: no limit).
LARGEST=$(mariadb-binlog --base64-output=decode-rows -v --start-position="$BINLOG_POS" \
  "$WORK/node1/$BINLOG_FILE" | python3 -c '
import re, sys
best, start, rows, table = (0, 0, ""), None, 0, ""
for line in sys.stdin:
    m = re.match(r"# at (\d+)", line)
    if m and start is None:
        at = int(m.group(1))
    elif "\tGTID " in line:
        start, rows, table = at, 0, ""
    elif line.startswith(("### INSERT INTO", "### DELETE FROM", "### UPDATE")):
        rows += 1
        table = table or line.split()[-1]
    elif start is not None and "\tXid = " in line:
        size = int(re.search(r"end_log_pos (\d+)", line).group(1)) - start
        best = max(best, (rows, size, table))
        start = None
print(*best)')
read -r WS_ROWS WS_BYTES WS_TABLE <<<"$LARGEST"
read -r MAX_ROWS MAX_BYTES <<<"$(sql node1 -e "SELECT @@wsrep_max_ws_rows, @@wsrep_max_ws_size")"
say "largest transaction of the job: $WS_ROWS rows, $WS_BYTES bytes ($WS_TABLE); limits: $MAX_ROWS rows, $MAX_BYTES bytes"
[ "$MAX_ROWS" = 0 ] || [ "$WS_ROWS" -le "$MAX_ROWS" ] || fail "a transaction exceeds wsrep_max_ws_rows"
[ "$WS_BYTES" -le "$MAX_BYTES" ] || fail "a transaction exceeds wsrep_max_ws_size"

start_service svc-single "$SVC_SINGLE" "$SINGLE_PORT" "$REDIS_SINGLE"
answers "$SVC_SINGLE" "$WORK/single.txt"
grep -q '"errno":0' "$WORK/single.txt" || fail "the single-server instance answered no data"
if grep -v ' 200$' "$WORK/single.txt" >&2; then fail "the single-server instance failed a route"; fi

say "node 2 rejoins; its instance answers errno 199 until it is back"
start_server node2
for _ in $(seq 1 600); do
  answers "$SVC2" "$WORK/svc2.txt"
  cmp -s "$WORK/single.txt" "$WORK/svc2.txt" && break
  # Each answer is the refusal or already the right one.
  python3 - "$WORK/single.txt" "$WORK/svc2.txt" <<'PY' || fail "see above"
import sys
want = open(sys.argv[1]).read().splitlines()
got = open(sys.argv[2]).read().splitlines()
for w, g in zip(want, got):
    if g not in (w, '{"errno":199} 500'):
        sys.exit("unexpected answer while node 2 rejoins: " + g[:300])
PY
  kill -0 "${PID[node2]}" 2>/dev/null || fail "node 2 did not rejoin: $(tail -5 "$WORK/node2/error.log")"
  sleep 0.5
done
cmp -s "$WORK/single.txt" "$WORK/svc2.txt" || fail "the instance on node 2 did not recover"
wait_ready node2
grep -q 'IST received' "$WORK/node2/error.log" || say "note: node 2 rejoined by a full state transfer"
answers "$SVC3" "$WORK/svc3.txt"
cmp -s "$WORK/single.txt" "$WORK/svc3.txt" || fail "the instance on node 3 answers otherwise"
say "instances on nodes 2 and 3 answer as the single server"

TABLES="cr_data_by_root_user_hour cr_data_by_project_user_hour cr_overview user_info_dt cr_report_status"
rows_digest() {  # NAME TABLE: digest of the rows, every column but id, in order
  local cols
  cols=$(sql "$1" -e "SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position)
    FROM information_schema.columns WHERE table_schema = 'morla_report'
    AND table_name = '$2' AND column_name <> 'id'")
  sql "$1" morla_report -e "SET SESSION wsrep_sync_wait = 1; SELECT $cols FROM $2 ORDER BY $cols" 2>/dev/null ||
    sql "$1" morla_report -e "SELECT $cols FROM $2 ORDER BY $cols"
}
for t in $TABLES; do
  n=$(sql single morla_report -e "SELECT COUNT(*) FROM $t")
  want=$(rows_digest single "$t" | md5sum)
  sums=()
  for node in node1 node2 node3; do
    [ "$(rows_digest "$node" "$t" | md5sum)" = "$want" ] || fail "$t on $node differs from the single server"
    sums+=("$(sql "$node" morla_report -e "SET SESSION wsrep_sync_wait = 1; CHECKSUM TABLE $t" | cut -f2)")
  done
  [ "${sums[0]}" = "${sums[1]}" ] && [ "${sums[0]}" = "${sums[2]}" ] ||
    fail "CHECKSUM TABLE $t differs between nodes: ${sums[*]}"
  say "$t: $n rows, checksum ${sums[0]} on all three nodes, rows equal to the single server's"
done
[ "$(sql node1 morla_report -e "SELECT COUNT(*) FROM cr_report_status WHERE status_code = 'OK'
  AND status_dt = '$LAST_END'")" = 2 ] || fail "the progress rows did not reach $LAST_END"
say "PASS"
