#!/usr/bin/env bash
# Runs the groups benchmark and reads the fixture server's own Linux process (/proc/PID/stat and
# status) when the load window opens and when it closes: a second account of the server's CPU,
# resident memory and threads beside the figures the server reports of itself.
#   groups_bench.sh BENCH_EXE BUILD_DIR
set -u
exe=$1 build=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$build/benchmarks"
out=$(mktemp "$build/benchmarks/groups.XXXXXX")
trap 'rm -f "$out"' EXIT

server_pid() {
  local pid
  for pid in $(pgrep -f 'fx_fixture_server\.exe' 2>/dev/null); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$FX_WINEPREFIX" && { echo "$pid"; return 0; }
  done
  return 1
}
# utime+stime in clock ticks, VmRSS in kB, Threads
read_proc() {
  local p=$1 stat fields
  stat=$(cat "/proc/$p/stat" 2>/dev/null) || return 1
  # The name in parentheses may hold spaces: the fields after it.
  fields=${stat##*) }
  set -- $fields
  printf '%s %s %s\n' "$(( ${12} + ${13} ))" \
    "$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$p/status")" \
    "$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$p/status")"
}

# The machine's CPU time by kind, in clock ticks: busy (user, nice, system), idle, stolen.
read_machine() {
  local cpu user nice system idle iowait irq softirq steal rest
  read -r cpu user nice system idle iowait irq softirq steal rest </proc/stat
  printf '%s %s %s\n' "$(( user + nice + system + irq + softirq ))" "$(( idle + iowait ))" "$steal"
}

"$here/../tools/wine-run" "$exe" >"$out" 2>&1 &
bench=$!
pid= opened= closed= t0= t1=
while kill -0 "$bench" 2>/dev/null; do
  if [ -z "$opened" ] && grep -q '^load: window opens' "$out"; then
    pid=$(server_pid) && opened=$(read_proc "$pid") && t0=$(date +%s.%N) && machine0=$(read_machine)
  fi
  if [ -n "$opened" ] && [ -z "$closed" ] && grep -q '^load: window closes' "$out"; then
    closed=$(read_proc "$pid") && t1=$(date +%s.%N) && machine1=$(read_machine)
  fi
  sleep 0.05
done
wait "$bench"
rc=$?
cat "$out"
if [ -n "$opened" ] && [ -n "$closed" ]; then
  read -r c0 rss0 th0 <<<"$opened"
  read -r c1 rss1 th1 <<<"$closed"
  awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$(getconf CLK_TCK)" -v r0="$rss0" -v r1="$rss1" \
    -v th0="$th0" -v th1="$th1" 'BEGIN {
      printf "load (from /proc of the server): CPU %.2f cores over %.0f s; resident %.1f MB at start, %.1f MB at end; %d and %d Linux threads\n",
        (c1 - c0) / hz / (t1 - t0), t1 - t0, r0 / 1024, r1 / 1024, th0, th1 }'
  # Under a host that lends this machine fewer cores than it shows, every cross-process call
  # waits longer: the figures above hold for the machine as it was.
  read -r b0 i0 s0 <<<"$machine0"
  read -r b1 i1 s1 <<<"$machine1"
  awk -v b="$(( b1 - b0 ))" -v i="$(( i1 - i0 ))" -v s="$(( s1 - s0 ))" -v n="$(nproc)" 'BEGIN {
      t = b + i + s; if (t <= 0) exit
      printf "load (the machine, %d cores shown): busy %.0f%%, idle %.0f%%, stolen by the host %.0f%%\n",
        n, 100 * b / t, 100 * i / t, 100 * s / t }'
fi
exit $rc
