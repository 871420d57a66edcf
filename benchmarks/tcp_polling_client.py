#!/usr/bin/python3
"""The server's own response times for the requests of one pass of the TCP polling benchmark:
a plain pymodbus client sends exactly those requests one after another, PASSES times, and
prints the median of their summed times per pass.
  tcp_polling_client.py PORT REQUEST_FILE PASSES
REQUEST_FILE holds one request a line: unit, function, start, quantity.
"""
import statistics
import sys
import time

from pymodbus.client import ModbusTcpClient


def main():
    port, path, passes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    requests = [tuple(int(w) for w in line.split()) for line in open(path) if line.strip()]
    client = ModbusTcpClient("127.0.0.1", port=port)
    if not client.connect():
        raise SystemExit("cannot connect")
    reads = {
        1: client.read_coils,
        2: client.read_discrete_inputs,
        3: client.read_holding_registers,
        4: client.read_input_registers,
    }
    for unit, function, start, quantity in requests:  # one pass to warm up
        reads[function](start, quantity, slave=unit)
    sums = []
    for _ in range(passes):
        total = 0.0
        for unit, function, start, quantity in requests:
            began = time.perf_counter()
            reply = reads[function](start, quantity, slave=unit)
            total += time.perf_counter() - began
            if reply.isError():
                raise SystemExit(f"error reply to {unit} {function} {start} {quantity}")
        sums.append(total)
        time.sleep(0.1)  # as the polling pauses after each pass
    client.close()
    print(f"{statistics.median(sums) * 1000:.4f}")


if __name__ == "__main__":
    main()
