#!/usr/bin/env bash
# Runs a Modbus TCP test program against two slaves on 127.0.0.1, each at a port the system
# chooses: tools/modbus_slave.py --tcp (pymodbus, units 17,18,19) and
# tools/modbus_tcp_fault_slave.py, which misbehaves as its control file says. Both stop when the
# test ends.
#   modbus_tcp_test.sh TEST_EXE BUILD_DIR [test program arguments]
# The program finds them in FX_TCP_SLAVE_PORT, FX_TCP_SLAVE_CONTROL, FX_TCP_FAULT_PORT and
# FX_TCP_FAULT_CONTROL (control files as Windows paths).
set -u
exe=$1 build=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$build/tcp"
work=$(mktemp -d "$build/tcp/run.XXXXXX")

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # file, tenths of a second
  local i
  for ((i = 0; i < $2; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

: >"$work/slave.control"
echo good >"$work/fault.control"
/usr/bin/python3 "$here/modbus_slave.py" --tcp --units 17,18,19 --ready "$work/slave.port" \
  --control "$work/slave.control" </dev/null >"$work/slave.log" 2>&1 &
pids+=($!)
/usr/bin/python3 "$here/modbus_tcp_fault_slave.py" --ready "$work/fault.port" --control "$work/fault.control" \
  </dev/null >"$work/fault.log" 2>&1 &
pids+=($!)
for name in slave fault; do
  if ! wait_for "$work/$name.port" 150; then
    echo "the $name did not start:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
done

windows() { local p; p=$(cd "$work" && pwd)/$1; echo "Z:${p//\//\\}"; }
FX_TCP_SLAVE_PORT=$(tr -d '\n' <"$work/slave.port") FX_TCP_SLAVE_CONTROL=$(windows slave.control) \
FX_TCP_FAULT_PORT=$(tr -d '\n' <"$work/fault.port") FX_TCP_FAULT_CONTROL=$(windows fault.control) \
  "$here/wine-run" "$exe" "$@"
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- slave log" >&2
  cat "$work/slave.log" >&2
  echo "--- fault slave log" >&2
  cat "$work/fault.log" >&2
fi
exit $rc
