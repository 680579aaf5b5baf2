#!/usr/bin/env bash
# Builds the Debian packages from a tree already built (no second compile),
# checks them, installs them with apt on this machine, starts the installed
# programs once against the test servers with the packaged profiles, and
# purges them, checking that nothing is left behind.
#
#   scripts/package-test.sh [BUILD_DIR]     (default build/; as root)
#
# Needs the environment of scripts/test-env.sh (env.sh sourced), which
# scripts/run-tests.sh provides; SKIP_PACKAGE=1 there skips this step. Steps:
#   1. dpkg-buildpackage -us -uc -b in a copy of the sources, with
#      MORLA_BUILD_DIR=BUILD_DIR (debian/rules: cmake --install of that tree);
#   2. lintian: no error (the warnings kept are overridden, with the reason,
#      in debian/*.lintian-overrides);
#   3. systemd-analyze security --offline=true: every shipped service <= 3.0;
#   4. apt-get install of the three packages; --version and --help of the
#      installed programs; the user, directories and profile modes;
#   5. the installed orvane and statistics started once as the user morla with
#      the packaged profiles (DSNs set to the test servers): through systemctl
#      when systemd runs, else directly;
#   6. apt-get purge; no package, user, group, unit, profile, log or state
#      directory may remain.
# Every way out stops what it started and purges what it installed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
PKGS=(orvane morla-statistics morla-common)
MAX_EXPOSURE=3.0

[ "$(id -u)" -eq 0 ] || { echo "package-test: must run as root (apt-get install)"; exit 1; }
for v in MORLA_DSN_LOG MORLA_DSN_REPORT MORLA_DSN_USER MORLA_REDIS_URL MORLA_MYSQL_SOCKET; do
  [ -n "${!v:-}" ] || { echo "package-test: $v unset; source the env.sh of scripts/test-env.sh"; exit 1; }
done
for pkg in "${PKGS[@]}"; do
  if dpkg -s "$pkg" >/dev/null 2>&1; then
    echo "package-test: $pkg is installed already; refusing to touch an existing install"
    exit 1
  fi
done

WORK=$(mktemp -d /tmp/morla-package-test.XXXXXX)
SYSTEMD=no
[ -d /run/systemd/system ] && SYSTEMD=yes
ORVANE_PID=""
installed=no

cleanup() {
  local rc=$?
  set +e
  if [ -n "$ORVANE_PID" ] && kill -0 "$ORVANE_PID" 2>/dev/null; then
    kill "$ORVANE_PID"
    wait "$ORVANE_PID" 2>/dev/null
  fi
  if [ "$installed" = yes ]; then
    if [ "$SYSTEMD" = yes ]; then
      systemctl stop orvane.service morla-statistics.timer morla-statistics.service 2>/dev/null
    fi
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${PKGS[@]}" >/dev/null 2>&1
  fi
  rm -rf "$WORK"
  [ "$rc" -eq 0 ] || echo "package-test: FAILED (exit $rc)"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { echo "== package-test: $*"; }
die() { echo "package-test: $*"; exit 1; }

step "build the packages from $BUILD"
"$ROOT/scripts/build-debs.sh" "$BUILD" "$WORK" || die "the packages were not built"
ver=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
debs=("$WORK/morla-common_${ver}_all.deb" "$WORK/orvane_${ver}_${arch}.deb"
      "$WORK/morla-statistics_${ver}_${arch}.deb")
for d in "${debs[@]}"; do [ -f "$d" ] || die "missing $(basename "$d")"; done
# MORLA_DEBS_OUT: keep a copy of the packages there (scripts/systemd-test.sh).
if [ -n "${MORLA_DEBS_OUT:-}" ]; then
  mkdir -p "$MORLA_DEBS_OUT"
  cp "${debs[@]}" "$MORLA_DEBS_OUT/"
fi

step "lintian"
lintian --fail-on error \
  "$WORK/morla_${ver}_${arch}.changes" | tee "$WORK/lintian.txt" ||
  die "lintian reports errors"

step "systemd-analyze security (at most $MAX_EXPOSURE)"
mkdir "$WORK/tree"
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$WORK/tree"; done
units=$(find "$WORK/tree/lib/systemd/system" -name '*.service' | sort)
[ -n "$units" ] || die "no service units in the packages"
for unit in $units; do
  line=$(cd "$(dirname "$unit")" &&
    systemd-analyze security --offline=true "$(basename "$unit")" 2>&1 | grep 'Overall exposure level')
  score=$(sed -E 's/.*: ([0-9.]+) .*/\1/' <<<"$line")
  echo "$(basename "$unit"): $score"
  awk -v s="$score" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(s <= m) }' ||
    die "$(basename "$unit") scores $score, above $MAX_EXPOSURE"
done

step "install with apt"
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" \
  >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; die "apt-get install failed"; }
bash "$ROOT/tests/version_flags_test.sh" /usr/bin/orvane /usr/bin/statistics
/usr/bin/orvane --version
getent passwd morla >/dev/null || die "no user morla"
for d in /run/morla /var/log/morla /var/lib/morla; do
  [ "$(stat -c %U:%a "$d")" = morla:750 ] || die "$d: $(stat -c %U:%a "$d"), want morla:750"
done
for f in /etc/morla/orvane.ini /etc/morla/orvane-1.ini /etc/morla/statistics-hour.ini; do
  [ "$(stat -c %U:%G:%a "$f")" = root:morla:640 ] || die "$f: $(stat -c %U:%G:%a "$f")"
done
for u in orvane.service orvane@.service orvane.socket orvane@.socket morla-statistics.service \
  morla-statistics.timer; do
  [ -f "/lib/systemd/system/$u" ] || die "unit $u not installed"
done
if [ "$SYSTEMD" = yes ] && systemctl is-enabled --quiet orvane.service 2>/dev/null; then
  die "orvane.service enabled on install"
fi

step "smoke run of the installed programs (systemd: $SYSTEMD)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The packaged profiles with the test servers' addresses and a free port.
set_profile() {
  python3 - "$1" "$port" <<'PY'
import os, re, sys
path, port = sys.argv[1], sys.argv[2]
text = open(path).read()
for section, var in (("db_log", "MORLA_DSN_LOG"), ("db_report", "MORLA_DSN_REPORT"),
                     ("db_user", "MORLA_DSN_USER"), ("redis", "MORLA_REDIS_URL")):
    text, n = re.subn(r"(?m)(^\[%s\]\n(?:.*\n)*?url = ).*$" % section,
                      lambda m: m.group(1) + os.environ[var], text, count=1)
    assert n == 1, (path, section)
text = re.sub(r"(?m)^addr = .*$", "addr = 127.0.0.1:%s" % port, text)
text = re.sub(r"(?m)^auth_mode = .*$", "auth_mode = false", text)
open(path, "w").write(text)
PY
}
set_profile /etc/morla/orvane.ini
set_profile /etc/morla/statistics-hour.ini
# Nothing to compute but the last whole hour, so the run is short.
hour=$(date -u -d '-1 hour' '+%Y-%m-%d %H:00:00')
{ echo "SET @first_hour='$hour';"; cat /usr/share/morla/schema/progress.sql; } |
  mariadb --no-defaults --socket="$MORLA_MYSQL_SOCKET" -uroot morla_report

if [ "$SYSTEMD" = yes ]; then
  systemctl start orvane.service
else
  # setpriv execs the program itself, so $! is the service and SIGTERM reaches it.
  setpriv --reuid=morla --regid=morla --init-groups -- /usr/bin/orvane -config /etc/morla/orvane.ini \
    >"$WORK/orvane.out" 2>&1 &
  ORVANE_PID=$!
fi
ok=no
for _ in $(seq 1 100); do
  if curl -sf "http://127.0.0.1:$port/readyz" >"$WORK/readyz"; then ok=yes; break; fi
  sleep 0.2
done
[ "$ok" = yes ] || { tail -20 /var/log/morla/orvane.log 2>/dev/null; die "installed orvane not ready"; }
echo "orvane /readyz: $(cat "$WORK/readyz")"
grep -q 'Start orvane, version:' /var/log/morla/orvane.log 2>/dev/null ||
  grep -q 'Run\.\.\.' /var/log/morla/orvane.log || die "no start line in /var/log/morla/orvane.log"
if [ "$SYSTEMD" = yes ]; then
  systemctl stop orvane.service
  systemctl start morla-statistics.service || die "morla-statistics.service failed"
else
  kill "$ORVANE_PID"
  wait "$ORVANE_PID" || die "orvane exit status $? after SIGTERM"
  ORVANE_PID=""
  setpriv --reuid=morla --regid=morla --init-groups -- \
    /usr/bin/statistics -type 2 -config /etc/morla/statistics-hour.ini ||
    die "installed statistics exit status $?"
fi
grep -q 'quend service morla数据统计成功。' /var/log/morla/statistics.log ||
  { tail -20 /var/log/morla/statistics.log; die "the job computed no hour"; }
[ "$(stat -c %U /var/log/morla/statistics.log)" = morla ] || die "job log not the user's"
[ ! -e /run/morla/statistics-hour.pid ] || die "pid file left behind"

step "purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${PKGS[@]}" >"$WORK/purge.log" 2>&1 ||
  { cat "$WORK/purge.log"; die "apt-get purge failed"; }
installed=no
left=()
for pkg in "${PKGS[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q . && left+=("package $pkg")
done
getent passwd morla >/dev/null && left+=("user morla")
getent group morla >/dev/null && left+=("group morla")
for p in /etc/morla /var/log/morla /var/lib/morla /run/morla /usr/share/morla \
  /usr/share/doc/morla-common /usr/bin/orvane /usr/bin/statistics /etc/logrotate.d/morla \
  /usr/lib/sysusers.d/morla.conf /usr/lib/tmpfiles.d/morla.conf \
  /lib/systemd/system/orvane.service /lib/systemd/system/orvane@.service \
  /lib/systemd/system/orvane.socket /lib/systemd/system/orvane@.socket \
  /lib/systemd/system/morla-statistics.service /lib/systemd/system/morla-statistics.timer; do
  [ -e "$p" ] && left+=("$p")
done
stray=$(find /etc/systemd /var/lib/systemd -name '*orvane*' -o -name '*morla*' 2>/dev/null || true)
[ -z "$stray" ] || left+=($stray)
[ ${#left[@]} -eq 0 ] || die "left after purge: ${left[*]}"
step "packages built, checked, installed, run and purged"
