#!/usr/bin/env bash
# Runs the polling benchmark against tools/modbus_slave.py on ten pty pairs (COM7..COM16),
# answering units 1 to 10 at the pace of a 115,200 baud line; its later runs put three of those
# units on COM7 alone, then silence one of them through the slave's control file.
# Then a native master on libmodbus (benchmarks/polling_peer.c, built here with the host's
# compiler) sends each scenario's requests on the same schedule, with the same time-outs, to the
# same slave on pty pairs of its own (the shared line's second unit silenced for the silent
# scenario), and the pass times are compared.
#   polling_bench.sh BENCH_EXE BUILD_DIR
set -u
exe=$1 build=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
slave_args="--bench --units 1,2,3,4,5,6,7,8,9,10 --pace-baud 115200 --baudrate 115200"
work=$build/ptys/peer
rm -rf "$work"
mkdir -p "$work"
requests=$(cd "$work" && pwd)/requests

FX_SERIAL_PORTS=10 FX_SLAVE_ARGS="$slave_args" FX_BENCH_REQUESTS="Z:${requests//\//\\}" \
  bash "$here/../tools/modbus_serial_test.sh" "$exe" "$build" >"$work/out" 2>&1 </dev/null
rc=$?
grep -v '^RESULT ' "$work/out"
[ $rc -eq 0 ] || exit $rc

peer=$build/benchmarks/polling_peer
clang-14 -O2 -Wall -Werror -o "$peer" "$here/polling_peer.c" -I/usr/include/modbus -lmodbus || exit 1

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT
ports=()
for n in $(seq 7 16); do
  socat -d -d "pty,raw,echo=0,link=$work/com$n" "pty,raw,echo=0,link=$work/slave$n" </dev/null >"$work/socat$n.log" 2>&1 &
  pids+=($!)
  ports+=(--port "$work/slave$n")
done
for n in $(seq 7 16); do
  for ((i = 0; i < 50; i++)); do [ -e "$work/slave$n" ] && [ -e "$work/com$n" ] && break; sleep 0.1; done
done
# shellcheck disable=SC2086
: >"$work/peer.control"
/usr/bin/python3 "$here/../tools/modbus_slave.py" "${ports[@]}" --ready "$work/slave.ready" \
  --control "$work/peer.control" $slave_args \
  </dev/null >"$work/slave.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 150; i++)); do [ -e "$work/slave.ready" ] && break; sleep 0.1; done
[ -e "$work/slave.ready" ] || { echo "the peer's slave did not start:"; cat "$work/slave.log"; exit 1; }

while read -r _ key passms leastms; do
  ours=${passms#passms=}
  least=${leastms#leastms=}
  if [ "$key" = silent ]; then echo "silent 2" >"$work/peer.control"; else echo answer >"$work/peer.control"; fi
  sleep 0.2
  theirs=$("$peer" "$requests.$key" "$work/com" 115200 5 2>>"$work/peer.log") ||
    { echo "$key: the peer failed"; cat "$work/peer.log"; exit 1; }
  awk -v k="$key" -v a="$ours" -v b="$theirs" -v l="$least" 'BEGIN {
    printf "%s: pass time %.1f ms against %.1f ms of a libmodbus master sending the same requests on the same schedule: ratio %.3f (the peer against the least a pass can take: %.3f)\n",
      k, a, b, a / b, b / l }'
done < <(grep '^RESULT ' "$work/out")
