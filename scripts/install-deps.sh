#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the demo and the
# benchmarks need. Safe to run again; does nothing when all are present.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config clang-format ccache
  libgtest-dev
  libmariadb-dev mariadb-server mariadb-client
  redis-server redis-tools libhiredis-dev
  libboost-dev libboost-system-dev libssl-dev openssl
  libcurl4-openssl-dev curl
  nlohmann-json3-dev
  liblog4cplus-dev
  libinih-dev
  libhowardhinnant-date-dev tzdata zlib1g-dev
  python3 procps iproute2
  faketime
  python3-jsonschema  # the API description test's validating proxy
)
# Optional tools: benchmarks, fuzzing, the job's memory profile (JOB_PROFILE=heaptrack).
OPT_PKGS=(wrk nginx-light clang-16 libclang-rt-16-dev heaptrack)
# Operations and scale-out checks: metrics and rule linting, the balancer,
# the database cluster, the API description linter (npm).
OPS_PKGS=(prometheus haproxy galera-4 rsync socat)
# The Debian packages: build, lint, install test (scripts/package-test.sh).
PKG_PKGS=(debhelper dpkg-dev fakeroot lintian)
# The booted-container test of the units (scripts/systemd-test.sh).
PKG_PKGS+=(debootstrap systemd-container)
# The console's browser test: Debian's chromium, driven by puppeteer-core
# (tests/console/package-lock.json, installed by the test with npm ci).
OPS_PKGS+=(chromium)
# npx runs the pinned API linter and npm installs the browser test's driver;
# any Node.js 18 or later that brings npm will do.
command -v npx >/dev/null 2>&1 || OPS_PKGS+=(npm)

missing=()
for p in "${PKGS[@]}" "${OPT_PKGS[@]}" "${OPS_PKGS[@]}" "${PKG_PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# The servers are started by our own scripts in private directories; keep the
# packaged services from starting on install.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
