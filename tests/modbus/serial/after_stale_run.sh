#!/usr/bin/env bash
# Leaves a helper behind as a killed run would, with its pid file: a stand-in for socat that
# takes a moment to end and removes the COM7 link as it ends. The serial driver must put it away
# before it makes its own pty pair.
#   after_stale_run.sh DRIVER TEST_EXE BUILD_DIR [test program arguments]
set -u
driver=$1 exe=$2 build=$3
shift 3
ptys=$build/ptys
mkdir -p "$ptys"
# shellcheck disable=SC2016
bash -c 'trap '\''for ((i = 0; i < 20; i++)); do [ -e "${1}com7" ] && break; sleep 0.05; done
                 rm -f "${1}com7"; exit 0'\'' TERM
         while :; do sleep 0.1; done' stale "$ptys/" </dev/null >/dev/null 2>&1 &
stale=$!
echo "$stale" >"$ptys/socat.pid"
bash "$driver" "$exe" "$build" "$@"
rc=$?
kill "$stale" 2>/dev/null
wait "$stale" 2>/dev/null
exit $rc
