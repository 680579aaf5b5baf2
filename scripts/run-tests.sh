#!/usr/bin/env bash
# Builds everything and runs the whole test suite against a private MariaDB
# and Redis: first a normal build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero on any failure; always stops the
# servers it started.
#
# After the plain build's tests, scripts/package-test.sh makes the Debian
# packages from that build (no second compile), checks them, installs,
# smoke-runs and purges them (as root only); scripts/systemd-test.sh then
# installs the same packages in a booted Debian 12 container and checks the
# units under systemd (root, systemd-nspawn and debootstrap; SKIP_SYSTEMD=1
# skips it).
#
#   scripts/run-tests.sh            # both builds
#   SKIP_SANITIZE=1 SKIP_FUZZ=1 SKIP_PACKAGE=1 scripts/run-tests.sh   # quicker
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}
ENV_DIR=${MORLA_TEST_ENV_DIR:-$ROOT/.test-env}

scripts/test-env.sh start "$ENV_DIR"
trap 'scripts/test-env.sh stop "$ENV_DIR" >/dev/null 2>&1 || true' EXIT
# shellcheck disable=SC1091
source "$ENV_DIR/env.sh"
export MORLA_SOURCE_DIR="$ROOT"

# ccache keeps compiled objects between runs (its own cache directory, paths
# taken relative to the checkout), so a second run compiles only what changed.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1 && [ -z "${NO_CCACHE:-}" ]; then
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure --timeout 300)
}

echo "== build and test (build/)"
run_build build
if [ -z "${SKIP_PACKAGE:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "== Debian packages from build/: build, check, install, run, purge"
    debs=$(mktemp -d /tmp/morla-debs.XXXXXX)
    MORLA_DEBS_OUT=$debs scripts/package-test.sh build
    if [ -z "${SKIP_SYSTEMD:-}" ]; then
      echo "== the units under systemd, in a booted container"
      MORLA_DEBS=$debs scripts/systemd-test.sh build
    fi
    rm -rf "$debs"
  else
    echo "== Debian packages skipped: scripts/package-test.sh needs root (apt-get install)"
  fi
fi
if [ -z "${SKIP_SANITIZE:-}" ]; then
  echo "== build and test with sanitizers (build-asan/)"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # -O1 keeps the sanitizer build quick to compile and still fast to run.
  run_build build-asan -DMORLA_SANITIZE=ON -DMORLA_BENCH=OFF -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_C_FLAGS="-O1 -g1"
fi
if [ -z "${SKIP_FUZZ:-}" ] && command -v clang++-16 >/dev/null 2>&1; then
  echo "== fuzz targets (bounded time each)"
  scripts/run-fuzz.sh
fi
echo "== all tests passed"
