#!/usr/bin/env bash
# Vendors the console's charting library into orvane/console/assets/vendor/:
# fetches the pinned npm package, checks the tarball's SHA-256 and copies the
# module, its stylesheet and its licence. The copies are committed, so the
# build needs no network; run this only to change the pinned version (and
# then update the version and the hash below together).
#
#   scripts/vendor-console-libs.sh          # fetch, check, copy
#   scripts/vendor-console-libs.sh --check  # fetch, check, compare with the copies
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEST=$ROOT/orvane/console/assets/vendor
PKG=uplot
VERSION=1.6.32
SHA256=4b8a8191e425658e3ea8c8c1314b0fc679c861ee3a1af2b20c7b16ba50b5133d
# Tarball path -> vendored name.
FILES=("package/dist/uPlot.esm.js:uPlot.esm.js"
       "package/dist/uPlot.min.css:uPlot.min.css"
       "package/LICENSE:uPlot.LICENSE.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
(cd "$work" && npm pack --silent "$PKG@$VERSION" >/dev/null)
tarball="$work/$PKG-$VERSION.tgz"
got=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$got" != "$SHA256" ]; then
  echo "vendor-console-libs: $PKG@$VERSION has SHA-256 $got, expected $SHA256" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work"
status=0
mkdir -p "$DEST"
for pair in "${FILES[@]}"; do
  from=${pair%%:*}
  to=${pair##*:}
  if [ "${1:-}" = "--check" ]; then
    cmp -s "$work/$from" "$DEST/$to" || { echo "differs: $DEST/$to" >&2; status=1; }
  else
    cp "$work/$from" "$DEST/$to"
  fi
done
[ $status -eq 0 ] && echo "vendor-console-libs: $PKG@$VERSION ok"
exit $status
