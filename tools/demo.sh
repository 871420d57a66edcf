# shellcheck shell=bash
# The demo that ./run shows: a configuration with a simulated node (a tag of each type), a
# Modbus RTU node on COM20, where a Modbus slave answers on a pty pair, and a Modbus TCP node
# polling a pymodbus server on 127.0.0.1 at a port chosen when it starts; both slaves hold values
# that change every second. "Always load last configuration" points at it.

FX_DEMO=$FX_BUILD/demo
FX_DEMO_PIDS=()

fx_demo_configuration() {
  local koc=$FX_DEMO/demo.koc
  mkdir -p "$FX_DEMO"
  # resources/demo_koc.txt in the file's form: UTF-16LE lines with CR LF, no byte-order mark.
  sed 's/$/\r/' "$FX_ROOT/resources/demo_koc.txt" | iconv -f UTF-8 -t UTF-16LE >"$koc"
  local path
  path=$(winepath -w "$koc" 2>/dev/null)
  wine reg add 'HKLM\SOFTWARE\KORVEX\Meridan' /v opcAlwaysLoadLast /t REG_DWORD /d 1 /f >/dev/null 2>&1 </dev/null
  wine reg add 'HKLM\SOFTWARE\KORVEX\Meridan' /v opcLastCfg /t REG_SZ /d "$path" /f >/dev/null 2>&1 </dev/null
}

# The pty pair, the slave on its far end, and a loop that changes the slave's values.
fx_demo_line_start() {
  local ptys=$FX_BUILD/ptys i
  rm -f "$ptys/com20" "$ptys/demo_slave20" "$FX_DEMO/slave.ready"
  socat "pty,raw,echo=0,link=$ptys/com20" "pty,raw,echo=0,link=$ptys/demo_slave20" \
    </dev/null >"$FX_DEMO/socat.log" 2>&1 9>&- &
  FX_DEMO_PIDS+=($!)
  for ((i = 0; i < 50; i++)); do [ -e "$ptys/demo_slave20" ] && break; sleep 0.1; done
  : >"$FX_DEMO/slave.control"
  : >"$FX_DEMO/slave.log"
  fx_demo_slave_start
  FX_DEMO_PIDS+=("$FX_DEMO_SLAVE_PID")
  fx_demo_tcp_start
  (
    n=0
    while :; do
      n=$((n + 1))
      for c in slave tcp_slave; do
        printf 'hr 1 %d\nir 104 %d\nco 0 %d\nhr 6 %d\n' $((200 + n % 50)) "$n" $((n / 5 % 2)) $((n * 7 % 1000)) \
          >"$FX_DEMO/$c.control.new"
        mv "$FX_DEMO/$c.control.new" "$FX_DEMO/$c.control"
      done
      sleep 1
    done
  ) </dev/null >/dev/null 2>&1 &
  FX_DEMO_PIDS+=($!)
}

# The Modbus TCP slave, and its node at the end of the demo configuration.
fx_demo_tcp_start() {
  local i port
  rm -f "$FX_DEMO/tcp_slave.port"
  : >"$FX_DEMO/tcp_slave.control"
  /usr/bin/python3 "$FX_ROOT/tools/modbus_slave.py" --tcp --ready "$FX_DEMO/tcp_slave.port" \
    --control "$FX_DEMO/tcp_slave.control" </dev/null >"$FX_DEMO/tcp_slave.log" 2>&1 9>&- &
  FX_DEMO_PIDS+=($!)
  for ((i = 0; i < 150; i++)); do [ -s "$FX_DEMO/tcp_slave.port" ] && break; sleep 0.1; done
  port=$(tr -d '\n' <"$FX_DEMO/tcp_slave.port")
  [ -n "$port" ] || { echo "the demo's Modbus TCP slave did not start" >&2; return; }
  printf '%s\n' "<node name=\"Meter\" protocol=\"2\" ip=\"127.0.0.1\" tcpport=\"$port\" slave=\"17\" simulate=\"0\">" \
    $'\t<tag name="Meter.Pressure" type="3" register="3" address="1">' \
    $'\t<tag name="Meter.Counter" type="3" register="4" address="104">' \
    $'\t<tag name="Meter.Running" type="16" register="1" address="0">' \
    $'\t<tag name="Meter.Setpoint" type="4" register="3" address="6">' \
    $'\t<tag name="Meter.Limit" type="3" register="3" address="5" write="device">' \
    '</node>' | sed 's/$/\r/' | iconv -f UTF-8 -t UTF-16LE >>"$FX_DEMO/demo.koc"
}

# The slave on the far end of the demo line (FX_DEMO_SLAVE_PID), ready when this returns.
fx_demo_slave_start() {
  local i
  rm -f "$FX_DEMO/slave.ready"
  /usr/bin/python3 "$FX_ROOT/tools/modbus_slave.py" --port "$FX_BUILD/ptys/demo_slave20" \
    --ready "$FX_DEMO/slave.ready" --control "$FX_DEMO/slave.control" </dev/null >>"$FX_DEMO/slave.log" 2>&1 9>&- &
  FX_DEMO_SLAVE_PID=$!
  for ((i = 0; i < 150; i++)); do [ -e "$FX_DEMO/slave.ready" ] && break; sleep 0.1; done
}

fx_demo_line_stop() {
  local pid
  for pid in "${FX_DEMO_PIDS[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  FX_DEMO_PIDS=()
}
