#!/usr/bin/env bash
# Starts (or stops) a private MariaDB and Redis for tests and the demo.
#
#   scripts/test-env.sh start [DIR]   # default DIR: ./.test-env
#   scripts/test-env.sh stop  [DIR]
#   scripts/test-env.sh status [DIR]
#   scripts/test-env.sh restart-mysql [DIR]   # stop and start mariadbd only
#
# Both servers run as the current user, in DIR, on free loopback ports; the
# schema of schema/ is loaded into the databases morla_log, morla_report and
# morla_user. "start" writes DIR/env.sh, which exports:
#   MORLA_TEST_ENV        DIR
#   MORLA_MYSQL_PORT      MORLA_MYSQL_SOCKET   MORLA_MYSQL_USER  MORLA_MYSQL_PASSWORD
#   MORLA_DSN_LOG  MORLA_DSN_REPORT  MORLA_DSN_USER   (user:password@tcp(127.0.0.1:port)/db)
#   MORLA_REDIS_PORT      MORLA_REDIS_URL  (redis://:password@127.0.0.1:port)
#   MORLA_REDIS_PASSWORD
# Tests that need the servers source it (CTest gets it from .ci/run and
# scripts/run-tests.sh). "start" on a running environment does nothing.
set -euo pipefail

cmd=${1:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${2:-$PWD/.test-env}
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)

MYSQL_USER=morla
MYSQL_PASSWORD=morla-test-pw
REDIS_PASSWORD=redis-test-pw

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

pid_alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# A private authority and a certificate for 127.0.0.1, so that tests can ask
# for TLS (clients that do not ask get none).
mysql_tls() {
  local d="$DIR/mysql/tls"
  [ -f "$d/server.pem" ] && return 0
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=morla-test-ca \
    -keyout "$d/ca-key.pem" -out "$d/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$d/server-key.pem" \
    -out "$d/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1\n' >"$d/ext.cnf"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca-key.pem" \
    -CAcreateserial -days 3650 -extfile "$d/ext.cnf" -out "$d/server.pem" >/dev/null 2>&1
  chmod 600 "$d"/*-key.pem
}

mysql_start() {
  local port=$1
  local user_opt=()
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  mysql_tls
  if [ ! -d "$DIR/mysql/data/mysql" ]; then
    mkdir -p "$DIR/mysql/data"
    mariadb-install-db --no-defaults --datadir="$DIR/mysql/data" "${user_opt[@]}" \
      --auth-root-authentication-method=socket --skip-test-db >"$DIR/mysql/install.log" 2>&1
  fi
  # MORLA_MYSQLD_PRELOAD: a library preloaded into mariadbd alone (the job's
  # clock test moves the database's clock with libfaketime).
  LD_PRELOAD="${MORLA_MYSQLD_PRELOAD:-}" \
    mariadbd --no-defaults --datadir="$DIR/mysql/data" "${user_opt[@]}" \
    --bind-address=127.0.0.1 --port="$port" --socket="$DIR/mysql/mysql.sock" \
    --pid-file="$DIR/mysql/mysqld.pid" --log-error="$DIR/mysql/error.log" \
    --skip-name-resolve --innodb-buffer-pool-size=256M --innodb-flush-log-at-trx-commit=2 \
    --max-connections=500 --character-set-server=utf8mb4 --collation-server=utf8mb4_bin \
    --default-time-zone=+00:00 --ssl-ca="$DIR/mysql/tls/ca.pem" \
    --ssl-cert="$DIR/mysql/tls/server.pem" --ssl-key="$DIR/mysql/tls/server-key.pem" \
    >/dev/null 2>&1 &
  for _ in $(seq 1 150); do
    if mariadb-admin --no-defaults --socket="$DIR/mysql/mysql.sock" -uroot ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
  done
  echo "test-env: mariadbd did not come up; see $DIR/mysql/error.log" >&2
  tail -20 "$DIR/mysql/error.log" >&2 || true
  return 1
}

mysql_stop() {
  if pid_alive "$DIR/mysql/mysqld.pid"; then
    local pid
    pid=$(cat "$DIR/mysql/mysqld.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

load_schema() {
  local sock="$DIR/mysql/mysql.sock"
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS morla_log CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE DATABASE IF NOT EXISTS morla_report CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE DATABASE IF NOT EXISTS morla_user CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE USER IF NOT EXISTS '$MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$MYSQL_PASSWORD';
CREATE USER IF NOT EXISTS '$MYSQL_USER'@'localhost' IDENTIFIED BY '$MYSQL_PASSWORD';
GRANT ALL ON morla_log.* TO '$MYSQL_USER'@'127.0.0.1';
GRANT ALL ON morla_report.* TO '$MYSQL_USER'@'127.0.0.1';
GRANT ALL ON morla_user.* TO '$MYSQL_USER'@'127.0.0.1';
GRANT ALL ON morla_log.* TO '$MYSQL_USER'@'localhost';
GRANT ALL ON morla_report.* TO '$MYSQL_USER'@'localhost';
GRANT ALL ON morla_user.* TO '$MYSQL_USER'@'localhost';
FLUSH PRIVILEGES;
SQL
  mariadb --no-defaults --socket="$sock" -uroot morla_log <"$ROOT/schema/log.sql"
  mariadb --no-defaults --socket="$sock" -uroot morla_report <"$ROOT/schema/report.sql"
  # A data directory kept from an older schema gets the keys added since.
  mariadb --no-defaults --socket="$sock" -uroot morla_report <"$ROOT/schema/migrate-overview-key.sql"
  mariadb --no-defaults --socket="$sock" -uroot morla_report <"$ROOT/schema/migrate-fingerprint.sql"
  mariadb --no-defaults --socket="$sock" -uroot morla_report <"$ROOT/schema/migrate-source-watch.sql"
  mariadb --no-defaults --socket="$sock" -uroot morla_log <"$ROOT/schema/migrate-user-seq.sql"
  mariadb --no-defaults --socket="$sock" -uroot morla_user <"$ROOT/schema/user.sql" >/dev/null
}

redis_start() {
  local port=$1
  mkdir -p "$DIR/redis"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$DIR/redis" --daemonize yes \
    --pidfile "$DIR/redis/redis.pid" --logfile "$DIR/redis/redis.log" \
    --requirepass "$REDIS_PASSWORD" --save "" --appendonly no >/dev/null
  for _ in $(seq 1 100); do
    if redis-cli -p "$port" -a "$REDIS_PASSWORD" --no-auth-warning ping 2>/dev/null | grep -q PONG; then
      return 0
    fi
    sleep 0.1
  done
  echo "test-env: redis-server did not come up; see $DIR/redis/redis.log" >&2
  return 1
}

redis_stop() {
  if pid_alive "$DIR/redis/redis.pid"; then
    local pid
    pid=$(cat "$DIR/redis/redis.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

write_env() {
  local mport=$1 rport=$2
  local base="$MYSQL_USER:$MYSQL_PASSWORD@tcp(127.0.0.1:$mport)"
  cat >"$DIR/env.sh" <<ENV
export MORLA_TEST_ENV='$DIR'
export MORLA_MYSQL_PORT='$mport'
export MORLA_MYSQL_SOCKET='$DIR/mysql/mysql.sock'
export MORLA_MYSQL_USER='$MYSQL_USER'
export MORLA_MYSQL_PASSWORD='$MYSQL_PASSWORD'
export MORLA_MYSQL_TLS_CA='$DIR/mysql/tls/ca.pem'
export MORLA_DSN_LOG='$base/morla_log'
export MORLA_DSN_REPORT='$base/morla_report'
export MORLA_DSN_USER='$base/morla_user'
export MORLA_REDIS_PORT='$rport'
export MORLA_REDIS_PASSWORD='$REDIS_PASSWORD'
export MORLA_REDIS_URL='redis://:$REDIS_PASSWORD@127.0.0.1:$rport'
ENV
}

case "$cmd" in
  start)
    if pid_alive "$DIR/mysql/mysqld.pid" && pid_alive "$DIR/redis/redis.pid" && [ -f "$DIR/env.sh" ]; then
      echo "test-env: already running ($DIR/env.sh)"
      exit 0
    fi
    mysql_stop; redis_stop
    mport=$(free_port); rport=$(free_port)
    while [ "$rport" = "$mport" ]; do rport=$(free_port); done
    mysql_start "$mport"
    load_schema
    redis_start "$rport"
    write_env "$mport" "$rport"
    echo "test-env: MariaDB on 127.0.0.1:$mport, Redis on 127.0.0.1:$rport; source $DIR/env.sh"
    ;;
  restart-mysql)
    # shellcheck disable=SC1091
    source "$DIR/env.sh"
    mysql_stop
    mysql_start "$MORLA_MYSQL_PORT"
    ;;
  stop-mysql)
    mysql_stop
    ;;
  start-mysql)
    # shellcheck disable=SC1091
    source "$DIR/env.sh"
    mysql_start "$MORLA_MYSQL_PORT"
    ;;
  stop-redis)
    redis_stop
    ;;
  start-redis)
    # shellcheck disable=SC1091
    source "$DIR/env.sh"
    redis_start "$MORLA_REDIS_PORT"
    ;;
  stop)
    mysql_stop; redis_stop
    echo "test-env: stopped ($DIR)"
    ;;
  status)
    pid_alive "$DIR/mysql/mysqld.pid" && echo "mariadb: running" || echo "mariadb: stopped"
    pid_alive "$DIR/redis/redis.pid" && echo "redis: running" || echo "redis: stopped"
    ;;
  *)
    echo "usage: $0 start|stop|status|restart-mysql|stop-mysql|start-mysql|stop-redis|start-redis [DIR]" >&2
    exit 2
    ;;
esac
