#!/usr/bin/env bash
# tools/wine-run with a stand-in for wine: a start that Wine ends at once is made once more; a
# program that ran and failed is not; the program dies with the script.
set -u
root=$1
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# $1 says how the stand-in behaves on its first start; it counts its starts.
cat >"$folder/wine" <<'STANDIN'
#!/bin/sh
n=$(cat "$FX_STARTS" 2>/dev/null || echo 0)
echo $((n + 1)) >"$FX_STARTS"
case "$1" in
  ends-at-once) [ "$n" -eq 0 ] && exit 1; echo "ran"; exit 0 ;;
  fails-late) sleep 0.3; echo "ran"; exit 3 ;;
  passes) echo "ran"; exit 0 ;;
  runs-long) echo $$ >"$FX_STARTS.pid"; exec sleep 30 ;;
esac
STANDIN
chmod +x "$folder/wine"
run() { PATH=$folder:$PATH FX_STARTS=$folder/starts FX_WINEPREFIX=$folder/prefix "$root/tools/wine-run" "$@"; }

# case, exit code, starts
while read -r how code starts; do
  rm -f "$folder/starts"
  out=$(run "$how" 2>/dev/null)
  rc=$?
  [ "$rc" = "$code" ] || fail "$how: exit code $rc, not $code"
  [ "$(cat "$folder/starts")" = "$starts" ] || fail "$how: $(cat "$folder/starts") starts, not $starts"
  [ "$out" = ran ] || fail "$how: printed '$out'"
done <<'CASES'
ends-at-once 0 2
fails-late 3 1
passes 0 1
CASES

# CTest ends a test that takes too long with SIGKILL, which the script cannot pass on.
rm -f "$folder/starts" "$folder/starts.pid"
PATH=$folder:$PATH FX_STARTS=$folder/starts FX_WINEPREFIX=$folder/prefix "$root/tools/wine-run" runs-long &
script=$!
for _ in $(seq 100); do [ -s "$folder/starts.pid" ] && break; sleep 0.05; done
program=$(cat "$folder/starts.pid")
kill -KILL "$script"
wait "$script" 2>/dev/null
for _ in $(seq 40); do kill -0 "$program" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$program" 2>/dev/null; then
  fail "the program outlived the script"
  kill "$program"
fi
[ "$failures" -eq 0 ] && echo "all passed"
exit "$failures"
