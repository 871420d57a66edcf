#!/usr/bin/env bash
# ./run holds the build folder's lock shared, so that ./run calibro runs beside ./run, while ./test
# (exclusive) waits for both.
set -u
root=$1
folder=$(mktemp -d)
trap 'kill $holder 2>/dev/null; rm -rf "$folder"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

FX_BUILD_DIR=$folder bash -c ". '$root/tools/common.sh'; fx_lock_build shared; echo held >'$folder/held'; sleep 30" &
holder=$!
for _ in $(seq 100); do [ -f "$folder/held" ] && break; sleep 0.05; done
[ -f "$folder/held" ] || fail "the shared lock was not taken"

try() { FX_BUILD_DIR=$folder timeout 2 bash -c ". '$root/tools/common.sh'; fx_lock_build $1" >/dev/null 2>&1; }
try shared || fail "a second ./run waits for the first"
try exclusive && fail "./test does not wait for ./run"
kill $holder; wait $holder 2>/dev/null
try exclusive || fail "./test waits after ./run has ended"
echo "1 passed, 0 failed"
