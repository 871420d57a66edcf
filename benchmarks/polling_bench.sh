#!/usr/bin/env bash
# Runs the polling benchmark against tools/modbus_slave.py on ten pty pairs (COM7..COM16),
# answering units 1 to 10 at the pace of a 115,200 baud line; its later runs put three of those
# units on COM7 alone, then silence one of them through the slave's control file.
#   polling_bench.sh BENCH_EXE BUILD_DIR
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FX_SERIAL_PORTS=10 FX_SLAVE_ARGS="--bench --units 1,2,3,4,5,6,7,8,9,10 --pace-baud 115200 --baudrate 115200" \
  exec bash "$here/../tools/modbus_serial_test.sh" "$@"
