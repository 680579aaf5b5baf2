#!/usr/bin/env bash
# Makes the three Debian packages from an existing build directory (no second
# compile) and leaves the .deb files in OUT. A copy of the source tree goes
# to OUT/src, dpkg-buildpackage's output to OUT/build.log.
#
#   scripts/build-debs.sh BUILD_DIR OUT_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$1" && pwd)
OUT=$2
mkdir "$OUT/src"
tar -C "$ROOT" --exclude=./.git --exclude='./build*' --exclude='./.test-env*' \
  --exclude=./.demo --exclude=./obj-\* -cf - . | tar -C "$OUT/src" -xf -
# No debug-symbol packages: they would only slow the tests down.
(cd "$OUT/src" && MORLA_BUILD_DIR="$BUILD" DEB_BUILD_OPTIONS="noautodbgsym nocheck" \
  dpkg-buildpackage -us -uc -b >"$OUT/build.log" 2>&1) ||
  { tail -40 "$OUT/build.log"; echo "build-debs: dpkg-buildpackage failed" >&2; exit 1; }
