#!/usr/bin/env bash
# Runs the TCP polling benchmark against tools/modbus_slave.py --tcp (pymodbus, units 1 to 10,
# the benchmark's contents) on 127.0.0.1 at a port chosen when it starts; after each of its
# scenarios a plain pymodbus client sends the same requests, and the pass time is compared with
# the sum of the server's response times to them.
#   tcp_polling_bench.sh BENCH_EXE BUILD_DIR
set -u
exe=$1 build=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$build/tcp"
work=$(mktemp -d "$build/tcp/bench.XXXXXX")
slave_pid=
cleanup() {
  [ -n "$slave_pid" ] && kill "$slave_pid" 2>/dev/null && wait "$slave_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$here/../tools/modbus_slave.py" --tcp --bench --units 1,2,3,4,5,6,7,8,9,10 \
  --ready "$work/port" </dev/null >"$work/slave.log" 2>&1 &
slave_pid=$!
for ((i = 0; i < 150; i++)); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(tr -d '\n' <"$work/port")
[ -n "$port" ] || { echo "the slave did not start:"; cat "$work/slave.log"; exit 1; }

requests=$(cd "$work" && pwd)/requests
FX_TCP_SLAVE_PORT=$port FX_BENCH_REQUESTS="Z:${requests//\//\\}" "$here/../tools/wine-run" "$exe" >"$work/out" 2>&1
rc=$?
grep -v '^RESULT ' "$work/out"
[ $rc -eq 0 ] || exit $rc
while read -r _ name passms passes; do
  ours=${passms#passms=}
  count=${passes#passes=}
  theirs=$(/usr/bin/python3 "$here/tcp_polling_client.py" "$port" "$requests.$name" "$count") || exit 1
  /usr/bin/python3 -c 'import sys; n, a, b = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]); print(f"{n}: median pass time {a:.2f} ms against {b:.2f} ms, the median sum of the server'"'"'s own response times to the same requests (plain pymodbus client): ratio {a / b:.3f}")' \
    "$name" "$ours" "$theirs"
done < <(grep '^RESULT ' "$work/out")
