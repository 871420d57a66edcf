#!/usr/bin/env bash
# Runs the device-write benchmark against tools/modbus_slave.py on one pty pair (COM7), unit 17,
# answering at the pace of a 115,200 baud line.
#   device_writes_bench.sh BENCH_EXE BUILD_DIR
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FX_SERIAL_PORTS=1 FX_SLAVE_ARGS="--units 17 --pace-baud 115200 --baudrate 115200" \
  exec bash "$here/../tools/modbus_serial_test.sh" "$@"
