#!/usr/bin/env bash
# --version and --help of both programs: on standard output with exit 0,
# nothing on standard error, no server needed; an unknown flag still gets the
# usage on standard error with exit 2. Run on the build and, by
# scripts/package-test.sh, on the installed programs.
#
#   tests/version_flags_test.sh ORVANE_BINARY STATISTICS_BINARY
set -uo pipefail
ORVANE=$1 STATISTICS=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail=0

# expect BINARY ARG WANT_STATUS STDOUT_REGEX STDERR_REGEX: each regex must
# match a line of its stream; '' instead: the stream must be empty.
expect() {
  local bin=$1 arg=$2 want=$3 out_re=$4 err_re=$5 rc
  "$bin" "$arg" >"$WORK/out" 2>"$WORK/err"
  rc=$?
  local why=""
  [ "$rc" = "$want" ] || why="exit $rc, want $want"
  local stream re
  for stream in out err; do
    [ "$stream" = out ] && re=$out_re || re=$err_re
    if [ -z "$re" ]; then
      [ ! -s "$WORK/$stream" ] || why="$why; std$stream not empty"
    else
      grep -Eq -- "$re" "$WORK/$stream" || why="$why; std$stream does not match $re"
    fi
  done
  if [ -n "$why" ]; then
    echo "FAIL $(basename "$bin") $arg: $why"
    sed 's/^/  out: /' "$WORK/out"
    sed 's/^/  err: /' "$WORK/err"
    fail=1
  else
    echo "ok   $(basename "$bin") $arg"
  fi
}

commit='^build [A-Za-z]+, commit ([0-9a-f]{7,}(-dirty)?|unknown)$'
version='^[0-9]+\.[0-9]+\.[0-9]+'
expect "$ORVANE" --version 0 "^orvane ${version#^}$" ''
expect "$ORVANE" --version 0 "$commit" ''
expect "$ORVANE" -version 0 "^orvane " ''
expect "$ORVANE" --help 0 '-config PATH' ''
expect "$ORVANE" -h 0 '--version' ''
expect "$ORVANE" -bogus 2 '' '^  -config PATH'
expect "$STATISTICS" --version 0 "^statistics ${version#^} \(job version 0\.0\.1\)$" ''
expect "$STATISTICS" --version 0 "$commit" ''
expect "$STATISTICS" --help 0 '-recompute' ''
expect "$STATISTICS" -help 0 '-type int' ''
expect "$STATISTICS" -bogus 2 '' '^  -type int'
exit $fail
