#!/usr/bin/env bash
# Runs a serial test program against a real Modbus RTU slave. socat makes a pty pair whose one
# end, BUILD/ptys/com7, the build's prefix maps as COM7 (tools/prefix.d/modbus_ports.sh);
# tools/modbus_slave.py listens on the other end. Both are stopped when the test ends.
#   modbus_serial_test.sh TEST_EXE BUILD_DIR [test program arguments]
# FX_SLAVE_BYTE_GAP_MS makes the slave answer one byte at a time, as a slow line does;
# FX_SLAVE_ARGS adds arguments of the slave. FX_SERIAL_PORTS=N makes N pairs, COM7 upwards
# (tools/prefix.d/modbus_ports.sh maps COM7..COM16). The test program finds the slave's control
# file (see tools/modbus_slave.py) in FX_SLAVE_CONTROL and the line's (see watch_line) in
# FX_LINE_CONTROL, as Windows paths.
set -u
exe=$1 build=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ptys=$build/ptys
mkdir -p "$ptys"

# A run that was killed may have left its helpers behind: stop those, by their recorded ids.
# socat removes its links as it ends, so it must be gone before new links are made.
ours() { grep -qF "$ptys/" "/proc/$1/cmdline" 2>/dev/null; }
for pidfile in "$ptys/slave.pid" "$ptys/socat.pid"; do
  if [ -f "$pidfile" ]; then
    for pid in $(cat "$pidfile"); do
      if ours "$pid"; then
        kill "$pid" 2>/dev/null
        for ((i = 0; i < 50; i++)); do
          ours "$pid" || break
          sleep 0.1
        done
        ours "$pid" && kill -KILL "$pid" 2>/dev/null
      fi
    done
    rm -f "$pidfile"
  fi
done
count=${FX_SERIAL_PORTS:-1}
numbers=$(seq 7 $((6 + count)))
for n in $numbers; do rm -f "$ptys/com$n" "$ptys/slave$n"; done
rm -f "$ptys/slave.ready" "$ptys/slave.control"

# Helpers started by this run, by their recorded ids (the line watcher starts some of them).
stop_recorded() { # pid file
  local pid i
  [ -f "$1" ] || return 0
  for pid in $(cat "$1"); do
    kill "$pid" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
      ours "$pid" || break
      sleep 0.1
    done
  done
  rm -f "$1"
}

wait_for() { # file, tenths of a second
  local i
  for ((i = 0; i < $2; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# The pty pairs and the slave on them.
start_line() {
  local n pid
  slave_ports=()
  for n in $numbers; do
    socat -d -d "pty,raw,echo=0,link=$ptys/com$n" "pty,raw,echo=0,link=$ptys/slave$n" \
      </dev/null >"$ptys/socat$n.log" 2>&1 &
    echo "$!" >>"$ptys/socat.pid"
    slave_ports+=(--port "$ptys/slave$n")
  done
  for n in $numbers; do
    if ! wait_for "$ptys/slave$n" 50 || ! wait_for "$ptys/com$n" 10; then
      echo "socat made no pty pair:" >&2
      cat "$ptys/socat$n.log" >&2
      return 1
    fi
  done
  rm -f "$ptys/slave.ready"
  # shellcheck disable=SC2086
  /usr/bin/python3 "$here/modbus_slave.py" "${slave_ports[@]}" --ready "$ptys/slave.ready" \
    --byte-gap-ms "${FX_SLAVE_BYTE_GAP_MS:-0}" --control "$ptys/slave.control" ${FX_SLAVE_ARGS:-} \
    </dev/null >>"$ptys/slave.log" 2>&1 &
  echo "$!" >"$ptys/slave.pid"
  if ! wait_for "$ptys/slave.ready" 150; then
    echo "the Modbus slave did not start:" >&2
    cat "$ptys/slave.log" >&2
    return 1
  fi
}

stop_line() {
  stop_recorded "$ptys/slave.pid"
  stop_recorded "$ptys/socat.pid"
}

# The test pulls the line out and puts it back through FX_LINE_CONTROL: "unplug" ends the pty
# pairs (the ports' far ends go away, writes to them fail) and the slave, "plug" makes them
# anew under the same names. BUILD/ptys/line.state then says "unplugged" or "plugged".
watch_line() {
  local seen="" command
  while :; do
    command=$(tr -d '\r' <"$ptys/line.control" 2>/dev/null)
    if [ -n "$command" ] && [ "$command" != "$seen" ]; then
      seen=$command
      case $command in
        unplug) stop_line; echo unplugged >"$ptys/line.state" ;;
        plug) start_line && echo plugged >"$ptys/line.state" ;;
      esac
    fi
    sleep 0.1
  done
}

watcher_pid=
cleanup() {
  if [ -n "$watcher_pid" ]; then
    kill "$watcher_pid" 2>/dev/null
    wait "$watcher_pid" 2>/dev/null
  fi
  stop_line
  rm -f "$ptys/slave.ready" "$ptys/slave.control" "$ptys/line.control" "$ptys/line.state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rm -f "$ptys/slave.log" "$ptys/line.control" "$ptys/line.state"
start_line || exit 1
watch_line </dev/null >/dev/null 2>&1 &
watcher_pid=$!

control=$(cd "$ptys" && pwd)/slave.control
line=$(cd "$ptys" && pwd)/line.control
FX_SLAVE_CONTROL="Z:${control//\//\\}" FX_LINE_CONTROL="Z:${line//\//\\}" FX_MODBUS_PORT=${FX_MODBUS_PORT:-COM7} "$here/wine-run" "$exe" "$@"
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- slave log" >&2
  cat "$ptys/slave.log" >&2
fi
exit $rc
