# shellcheck shell=bash
# The demo that ./run shows: a configuration with a simulated node (a tag of each type) and a
# Modbus RTU node on COM20, where a Modbus slave answers on a pty pair with values that change
# every second. "Always load last configuration" points at it.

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
  (
    n=0
    while :; do
      n=$((n + 1))
      printf 'hr 1 %d\nir 104 %d\nco 0 %d\nhr 6 %d\n' $((200 + n % 50)) "$n" $((n / 5 % 2)) $((n * 7 % 1000)) \
        >"$FX_DEMO/slave.control.new"
      mv "$FX_DEMO/slave.control.new" "$FX_DEMO/slave.control"
      sleep 1
    done
  ) </dev/null >/dev/null 2>&1 &
  FX_DEMO_PIDS+=($!)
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
