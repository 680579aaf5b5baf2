#!/usr/bin/env bash
# The checks of scripts/systemd-test.sh, run inside the booted container as
# root from /root/morla-test (the packages, the "First install" blocks as
# first-install-N.sh, this script and client.py). Prints one line per check:
#   RESULT|check|PASS or FAIL|detail
# and the figures as FIGURE|name|value. Exit status 0 whatever the results.
set -uo pipefail
cd /root/morla-test
export DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER='' PAGER=cat

result() { echo "RESULT|$1|$2|$3"; }
check() {  # check NAME DETAIL COMMAND...
  local name=$1 detail=$2; shift 2
  if "$@" >/tmp/check.out 2>&1; then result "$name" PASS "$detail"
  else result "$name" FAIL "$detail: $(tail -3 /tmp/check.out | tr '\n' ' ')"; fi
}
enabled_units() {
  systemctl list-unit-files --no-legend --state=enabled 'orvane*' 'morla*' | awk '{print $1}' || true
  find /etc/systemd/system -name '*orvane*' -o -name '*morla*' 2>/dev/null
}
status_200() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$1")" = 200 ]; }
ms_now() { date +%s%3N; }

# The servers an operator already has.
systemctl start mariadb.service redis-server.service

# "First install", block by block, in one shell as the document says.
first_install() {
  set -e
  # shellcheck disable=SC1090
  for f in first-install-*.sh; do
    echo "== $f"
    source "$f"
    if [ "$f" = first-install-1.sh ]; then enabled_units >/root/morla-test/after-install.txt; fi
  done
}
t0=$(ms_now)
( first_install ) >first-install.log 2>&1
rc=$?
t1=$(ms_now)
check "first install, word for word" "exit $rc, $((t1 - t0)) ms" test "$rc" -eq 0
[ "$rc" -eq 0 ] || tail -30 first-install.log
check "nothing enabled on install" "$(tr '\n' ' ' <after-install.txt)" test ! -s after-install.txt

active_ready() {
  [ "$(systemctl show -p ActiveState --value "$1")" = active ] &&
    systemctl show -p StatusText --value "$1" | grep -q 'listening on'
}
check "orvane READY, status line" "$(systemctl show -p StatusText --value orvane.service)" \
  active_ready orvane.service
check "orvane@1 READY, status line" "$(systemctl show -p StatusText --value orvane@1.service)" \
  active_ready orvane@1.service
check "/readyz 200 (:8080, :8081)" "" bash -c "$(declare -f status_200); status_200 http://127.0.0.1:8080/readyz && status_200 http://127.0.0.1:8081/readyz"
# The shipped sockets are offered on loopback only: their private real-time
# route and /metrics trust the peer's address.
listening=$(python3 - <<'PY'
import ipaddress
out = []
for name in ("/proc/net/tcp", "/proc/net/tcp6"):
    for line in open(name).readlines()[1:]:
        local, state = line.split()[1], line.split()[3]
        host, port = local.split(":")
        if state != "0A" or int(port, 16) not in (8080, 8081):
            continue
        raw = bytes.fromhex(host)
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
        out.append("%s:%d" % (ipaddress.ip_address(raw), int(port, 16)))
print(" ".join(sorted(out)))
PY
)
check "sockets listen on loopback only" "$listening" \
  test "$listening" = "127.0.0.1:8080 127.0.0.1:8081"
check "timer enabled and waiting" "" bash -c \
  'systemctl is-enabled --quiet morla-statistics.timer && systemctl is-active --quiet morla-statistics.timer'

# Readiness: a restart returns once the service is ready, and it answers.
t0=$(ms_now); systemctl restart orvane.service; t1=$(ms_now)
echo "FIGURE|restart returns ready after (ms)|$((t1 - t0))"
check "answers as soon as restart returns" "" status_200 http://127.0.0.1:8080/healthz

# The job, as the user morla, from its timer's service.
systemctl start morla-statistics.service
check "job exits 0 as user morla" \
  "$(systemctl show -p ExecMainStatus -p User --value morla-statistics.service | tr '\n' ' ')" \
  bash -c '[ "$(systemctl show -p Result --value morla-statistics.service)" = success ] &&
           [ "$(systemctl show -p User --value morla-statistics.service)" = morla ] &&
           [ "$(stat -c %U /var/log/morla/statistics.log)" = morla ] &&
           grep -q "quend service morla数据统计成功" /var/log/morla/statistics.log'
check "job status line" "$(systemctl show -p StatusText --value morla-statistics.service)" \
  bash -c 'systemctl show -p StatusText --value morla-statistics.service | grep -q "^hour .*, 1 of 1$"'

# System calls the filters would deny: the same units with the filter lifted
# and every call outside it logged (the host's kernel log reads the lines).
for u in orvane.service morla-statistics.service; do
  mkdir -p "/run/systemd/system/$u.d"
  printf '[Service]\nSystemCallFilter=\nSystemCallLog=~@system-service\nSystemCallLog=@privileged\n' \
    >"/run/systemd/system/$u.d/syscall-log.conf"
done
systemctl daemon-reload
echo "MARK|syscall-log-start"
systemctl restart orvane.service
python3 client.py --port 8080 --seconds 2 >/dev/null
systemctl reload orvane.service
systemctl start morla-statistics.service
systemctl stop orvane.service
echo "MARK|syscall-log-end"
rm -rf /run/systemd/system/orvane.service.d /run/systemd/system/morla-statistics.service.d
systemctl daemon-reload
systemctl start orvane.service

# Ten restarts and a kill -9 under a client loop: no refused connection, no
# failed request.
python3 client.py --port 8080 --until /tmp/restarts.done >/tmp/restarts.txt &
client=$!
sleep 0.5
for _ in $(seq 10); do systemctl restart orvane.service; sleep 0.3; done
touch /tmp/restarts.done; wait "$client"
check "10 restarts lose no request" "$(cat /tmp/restarts.txt)" grep -q ' failed=0 ' /tmp/restarts.txt
echo "FIGURE|10 restarts: longest answer (ms)|$(sed -E 's/.*max_ms=([0-9.]+).*/\1/' /tmp/restarts.txt)"
# A kill -9 cuts the requests the process holds at that instant (none are
# refused: the socket unit keeps the queue); the client sends a cut request
# once more, as a balancer does, and the figures say how many were cut.
python3 client.py --port 8080 --until /tmp/kill.done --retry-cut >/tmp/kill.txt &
client=$!
sleep 0.5
pid=$(systemctl show -p MainPID --value orvane.service)
kill -9 "$pid"
for _ in $(seq 100); do
  [ "$(systemctl show -p ActiveState --value orvane.service)" = active ] &&
    [ "$(systemctl show -p MainPID --value orvane.service)" != "$pid" ] && break
  sleep 0.1
done
sleep 0.5; touch /tmp/kill.done; wait "$client"
check "kill -9 loses no request" "$(cat /tmp/kill.txt)" grep -q ' failed=0 ' /tmp/kill.txt
echo "FIGURE|kill -9: longest answer (ms)|$(sed -E 's/.*max_ms=([0-9.]+).*/\1/' /tmp/kill.txt)"
echo "FIGURE|kill -9: requests cut, sent again|$(sed -E 's/.*cut=([0-9]+).*/\1/' /tmp/kill.txt)"

# A restart of an instance behind haproxy (both instances in the pool).
if command -v haproxy >/dev/null; then
  systemctl enable --now orvane@2.socket orvane@2.service >/dev/null 2>&1
  # The balancer's port moved off orvane.socket's 8080 for this host.
  # The container's descriptor limit (the host's) may be below what the kit's
  # maxconn 20000 needs: a smaller one here. The client loop's one address
  # passes the kit's per-address request limit: lifted here.
  sed -e 's/bind :8080/bind :8090/' -e 's/^    maxconn 20000$/    maxconn 4000/' \
    -e 's/\(sc_http_req_rate([0-9],[a-z_]*)\) gt [0-9]*$/\1 gt 1000000000/' \
    /usr/share/morla/deploy/haproxy.cfg >/etc/haproxy/haproxy.cfg
  # Debian's unit leaves the descriptor limit at 1024, below what the kit's
  # maxconn needs.
  mkdir -p /run/haproxy /run/systemd/system/haproxy.service.d
  printf '[Service]\nLimitNOFILE=65536\n' >/run/systemd/system/haproxy.service.d/nofile.conf
  systemctl daemon-reload
  systemctl restart haproxy.service ||
    journalctl -u haproxy.service -n 8 --no-pager -o cat | sed 's/^/haproxy: /'
  hport=8090
  sleep 2
  python3 client.py --port "$hport" --path /console/ --until /tmp/haproxy.done >/tmp/haproxy.txt &
  client=$!
  sleep 0.5
  for _ in 1 2 3; do systemctl restart orvane@1.service; sleep 0.5; done
  touch /tmp/haproxy.done; wait "$client"
  check "instance restart behind haproxy loses no request" "$(cat /tmp/haproxy.txt)" \
    grep -q ' failed=0 ' /tmp/haproxy.txt
  systemctl disable --now orvane@2.socket orvane@2.service haproxy.service >/dev/null 2>&1
fi

# Reload: a new log level applies, the connection stays, a broken profile is
# refused.
props=/etc/morla/orvane-log.properties
python3 client.py --port 8080 --keepalive-reload >/tmp/reload.txt 2>&1 &
client=$!
sleep 0.5
sed -i 's/^log4cplus.rootLogger=INFO,/log4cplus.rootLogger=ERROR,/' "$props"
before=$(grep -c '\[reload\] done' /var/log/morla/orvane.log)
systemctl reload orvane.service
sleep 0.3
after_err=$(grep -c '\[reload\] done' /var/log/morla/orvane.log)
sed -i 's/^log4cplus.rootLogger=ERROR,/log4cplus.rootLogger=INFO,/' "$props"
systemctl reload orvane.service
sleep 0.3
after_info=$(grep -c '\[reload\] done' /var/log/morla/orvane.log)
wait "$client"
check "reload applies a new log level" "done lines $before, $after_err (ERROR), $after_info (INFO)" \
  test "$after_err" -eq "$before" -a "$after_info" -eq $((before + 1))
check "reload keeps connections" "$(cat /tmp/reload.txt)" grep -q '^kept' /tmp/reload.txt
cp /etc/morla/orvane.ini /tmp/orvane.ini.good
echo '[broken' >>/etc/morla/orvane.ini
systemctl reload orvane.service; sleep 0.3
cp /tmp/orvane.ini.good /etc/morla/orvane.ini
check "broken profile refused, service runs" "" bash -c \
  "grep -q 'profile refused' /var/log/morla/orvane.log && $(declare -f status_200); status_200 http://127.0.0.1:8080/healthz"
check "journal has priorities (-p err)" "" bash -c \
  'journalctl -u orvane.service -p err --no-pager -o cat | grep -q "profile refused"'

# The watchdog: a test hook stalls an event loop; systemd kills and restarts.
mkdir -p /run/systemd/system/orvane@1.service.d
printf '[Service]\nEnvironment=ORVANE_TEST_STALL_LOOP_MS=1500\nWatchdogSec=3\nLimitCORE=0\n' \
  >/run/systemd/system/orvane@1.service.d/stall.conf
systemctl daemon-reload
systemctl restart orvane@1.service
n0=$(systemctl show -p NRestarts --value orvane@1.service)
t0=$(ms_now)
for _ in $(seq 150); do
  [ "$(systemctl show -p NRestarts --value orvane@1.service)" -gt "$n0" ] && break
  sleep 0.1
done
t1=$(ms_now)
check "watchdog restarts a stalled service" "after $((t1 - t0)) ms" bash -c \
  "[ \$(systemctl show -p NRestarts --value orvane@1.service) -gt $n0 ] &&
   journalctl -u orvane@1.service --no-pager | grep -q 'Watchdog timeout'"
rm -rf /run/systemd/system/orvane@1.service.d
systemctl daemon-reload
systemctl restart orvane@1.service

# Purge: no unit enabled, no file left.
apt-get purge -y morla-statistics orvane morla-common >purge.log 2>&1
rc=$?
left=$( { enabled_units
          find /var/lib/systemd/timers -name '*morla*' 2>/dev/null
          for p in /etc/morla /var/log/morla /var/lib/morla /run/morla /usr/bin/orvane \
                   /lib/systemd/system/orvane.service /lib/systemd/system/orvane.socket; do
            [ -e "$p" ] && echo "$p"; done
          getent passwd morla; } | tr '\n' ' ')
check "purge leaves no unit enabled and no file" "exit $rc; left: $left" \
  test "$rc" -eq 0 -a -z "$left"
systemctl daemon-reload
check "nothing runs after purge" "" bash -c '! systemctl list-units --no-legend "orvane*" "morla*" | grep -q running'
