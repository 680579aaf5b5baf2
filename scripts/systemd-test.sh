#!/usr/bin/env bash
# The units as systemd runs them, in a booted Debian 12 container: installs
# the Debian packages, follows "First install" of docs/operations.md word for
# word (its sh blocks), then checks readiness, the job, the system calls the
# filters would deny, restarts and kill -9 under load, reload, the watchdog
# and purge (scripts/systemd-test-inner.sh), and prints one table.
#
#   scripts/systemd-test.sh [BUILD_DIR]     (default build/; as root)
#
# The packages are built from BUILD_DIR as scripts/package-test.sh does (no
# compile), unless MORLA_DEBS names a directory that holds them. The root is
# built once by scripts/systemd-root.sh and kept in its cache outside the
# repository; each run boots an overlay of it and throws the overlay away.
# Skips (exit 0, with the reason) without root, systemd-nspawn or debootstrap.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}

skip() { echo "systemd-test: SKIPPED: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
command -v debootstrap >/dev/null || skip "no debootstrap"
command -v nsenter >/dev/null || skip "no nsenter"

started=$(date +%s)
WORK=$(mktemp -d /tmp/morla-systemd-test.XXXXXX)
NSPAWN_PID=""
cleanup() {
  local rc=$?
  set +e
  if [ -n "$NSPAWN_PID" ] && kill -0 "$NSPAWN_PID" 2>/dev/null; then
    kill -TERM "$NSPAWN_PID"  # nspawn asks the container's systemd to power off
    for _ in $(seq 100); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$NSPAWN_PID" 2>/dev/null
    wait "$NSPAWN_PID" 2>/dev/null
  fi
  mountpoint -q "$WORK/merged" && umount "$WORK/merged"
  rm -rf "$WORK"
  [ "$rc" -eq 0 ] || echo "systemd-test: FAILED (exit $rc)"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
die() { echo "systemd-test: $*"; exit 1; }

echo "== systemd-test: Debian 12 root"
t=$(date +%s)
base=$("$ROOT/scripts/systemd-root.sh")
root_s=$(( $(date +%s) - t ))

echo "== systemd-test: packages"
debs=${MORLA_DEBS:-}
if [ -z "$debs" ]; then
  "$ROOT/scripts/build-debs.sh" "$BUILD" "$WORK" || die "the packages were not built"
  debs=$WORK
fi
ls "$debs"/morla-common_*.deb "$debs"/orvane_*.deb "$debs"/morla-statistics_*.deb >/dev/null ||
  die "no packages in $debs"

echo "== systemd-test: boot"
mkdir -p "$WORK/upper" "$WORK/ovl" "$WORK/merged"
if ! mount -t overlay overlay -o "lowerdir=$base,upperdir=$WORK/upper,workdir=$WORK/ovl" \
  "$WORK/merged" 2>/dev/null; then
  cp -a "$base/." "$WORK/merged/"  # no overlayfs here: a copy
fi
m=$WORK/merged
mkdir -p "$m/root/morla-test"
cp "$debs"/morla-common_*.deb "$debs"/orvane_*.deb "$debs"/morla-statistics_*.deb "$m/root/morla-test/"
cp "$ROOT/scripts/systemd-test-inner.sh" "$m/root/morla-test/inner.sh"
cp "$ROOT/scripts/systemd-test-client.py" "$m/root/morla-test/client.py"
# The sh blocks of "First install", one file each, in order.
awk '/^## First install/{on=1; next} /^## /{on=0} on' "$ROOT/docs/operations.md" |
  awk -v dir="$m/root/morla-test" '
    /^ *```sh$/ {n++; f=sprintf("%s/first-install-%d.sh", dir, n); inblk=1; next}
    /^ *```$/ && inblk {inblk=0; close(f); next}
    inblk {sub(/^   /, ""); print > f}'
ls "$m"/root/morla-test/first-install-*.sh >/dev/null || die "no sh blocks under First install"

t=$(date +%s%N)
systemd-nspawn -q -b --register=no --keep-unit --private-network -D "$m" \
  >"$WORK/console.log" 2>&1 </dev/null &
NSPAWN_PID=$!
leader=""
for _ in $(seq 300); do
  # The container's init (its "systemd") is nspawn's child.
  leader=$(pgrep -P "$NSPAWN_PID" -x systemd | head -1 || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$WORK/console.log"; die "the container did not start"; }
inside() { nsenter -t "$leader" -m -u -i -n -p -r -w -- "$@"; }
state=""
for _ in $(seq 600); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.1
done
case "$state" in running | degraded) ;; *) tail -20 "$WORK/console.log"; die "boot: $state" ;; esac
boot_ms=$(( ($(date +%s%N) - t) / 1000000 ))

echo "== systemd-test: checks (booted in $boot_ms ms, $state)"
dmesg_before=$(dmesg 2>/dev/null | wc -l)
inside env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  bash /root/morla-test/inner.sh >"$WORK/inner.out" 2>&1 || true

# Seccomp's log lines for the programs between the marks (host kernel log).
denied=$(dmesg 2>/dev/null | tail -n +"$((dmesg_before + 1))" | grep -E 'type=1326' |
         grep -E 'comm="(orvane|statistics)"' | sed -E 's/.*(comm="[^"]+").*(syscall=[0-9]+).*/\1 \2/' | sort -u |
         tr '\n' ' ' || true)
if grep -q '^MARK|syscall-log-end' "$WORK/inner.out"; then
  if [ -z "$denied" ]; then
    echo "RESULT|no call the filters would deny (SystemCallLog)|PASS|" >>"$WORK/inner.out"
  else
    echo "RESULT|no call the filters would deny (SystemCallLog)|FAIL|$denied" >>"$WORK/inner.out"
  fi
fi

fails=$(grep -c '^RESULT|.*|FAIL|' "$WORK/inner.out" || true)
passes=$(grep -c '^RESULT|.*|PASS|' "$WORK/inner.out" || true)
echo
printf '%-52s %-5s %s\n' CHECK RESULT DETAIL
grep '^RESULT|' "$WORK/inner.out" | while IFS='|' read -r _ name res detail; do
  printf '%-52s %-5s %s\n' "$name" "$res" "$detail"
done
echo
grep '^FIGURE|' "$WORK/inner.out" | while IFS='|' read -r _ name value; do
  printf '%-52s %s\n' "$name" "$value"
done
printf '%-52s %s\n' "root ready (s, 0: cached)" "$root_s" "boot to running (ms)" "$boot_ms" \
  "whole test (s)" "$(( $(date +%s) - started ))"
if [ "$fails" -ne 0 ] || [ "$passes" -eq 0 ]; then
  grep -v '^RESULT|\|^FIGURE|\|^MARK|' "$WORK/inner.out" | tail -40
  die "$fails of $((fails + passes)) checks failed"
fi
echo "systemd-test: all $passes checks passed"
