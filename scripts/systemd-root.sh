#!/usr/bin/env bash
# Prints the path of a minimal booted-ready Debian 12 root for
# scripts/systemd-test.sh, building it with debootstrap when the cache has
# none for this package list. The root is kept read-only in the cache
# (MORLA_SYSTEMD_CACHE, default /var/cache/morla-systemd-test), under a name
# made from the suite, the mirror and the package list, so a change of either
# builds a new one; each test run boots an overlay of it and leaves it clean.
#
#   scripts/systemd-root.sh            (as root; prints the root's path)
set -euo pipefail
CACHE=${MORLA_SYSTEMD_CACHE:-/var/cache/morla-systemd-test}
SUITE=bookworm
# The mirror this machine's apt uses (deb822 or one-line sources).
MIRROR=${MORLA_DEBIAN_MIRROR:-$(
  { grep -hsE '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}'
    grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '{print $2}'
  } 2>/dev/null | grep -v security | head -1 || true)}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
# Booting, the servers, the client side of the checks, and the shared
# libraries the packages depend on (they are installed offline in the
# container, which has no network).
INCLUDE=systemd,systemd-sysv,dbus,libpam-systemd,passwd,adduser,mariadb-server,redis-server,curl,python3,haproxy,procps,libmariadb3,libhiredis0.14,liblog4cplus-2.0.5,libinih1,libcurl4,libssl3,libdate-tz3,tzdata

key=$(printf '%s\n' "$SUITE" "$MIRROR" "$INCLUDE" | sha256sum | cut -c1-16)
root="$CACHE/root-$key"
if [ -f "$root/.complete" ]; then
  echo "$root"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "systemd-root: must run as root" >&2; exit 1; }
mkdir -p "$CACHE"
rm -rf "$root.tmp"
echo "systemd-root: debootstrap $SUITE from $MIRROR into $root" >&2
debootstrap --variant=minbase --include="$INCLUDE" "$SUITE" "$root.tmp" "$MIRROR" \
  >"$CACHE/debootstrap-$key.log" 2>&1 ||
  { tail -20 "$CACHE/debootstrap-$key.log" >&2; exit 1; }
# Nothing of the image's own servers runs unless the test starts it; the
# test's installs ask nothing; a root login on the console is not needed.
chroot "$root.tmp" systemctl disable mariadb.service redis-server.service haproxy.service \
  >/dev/null 2>&1 || true
chroot "$root.tmp" apt-get clean
echo morla-test >"$root.tmp/etc/hostname"
rm -rf "$root"
mv "$root.tmp" "$root"
touch "$root/.complete"
echo "$root"
