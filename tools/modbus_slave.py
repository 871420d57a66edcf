#!/usr/bin/python3
"""A Modbus RTU slave with fixed contents, for the serial port tests.

Runs on Debian's python3-pymodbus (3.0). Addresses are sent as they stand (zero_mode); the
test program tests/modbus/serial/slave_test.cpp expects exactly these values.
"""
import argparse
import asyncio
import logging
import pathlib

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer
from pymodbus.server.async_io import ModbusSingleRequestHandler
from pymodbus.transaction import ModbusRtuFramer

UNIT = 17
COILS = (0, [1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1])
DISCRETE_INPUTS = (0, [0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0])
HOLDING_REGISTERS = (0, [0x1234, 200, 0xFFFF, 0x8000, 7, 0, 100, 0x00C8, 0xABCD, 1])
INPUT_REGISTERS = (100, [1, 0xFFFF, 0x00C8, 0x7FFF, 42])


def paced_handler(gap):
    """A request handler that sends its answers one byte every `gap` seconds, as a slow line does."""

    class PacedHandler(ModbusSingleRequestHandler):
        def _send_(self, data):
            if not hasattr(self, "_outgoing"):
                self._outgoing = asyncio.Queue()
                self._writer = asyncio.create_task(self._write_paced())
            self._outgoing.put_nowait(bytes(data))

        async def _write_paced(self):
            while True:
                data = await self._outgoing.get()
                for i in range(len(data)):
                    if self.transport is None:
                        return
                    self.transport.write(data[i : i + 1])
                    await asyncio.sleep(gap)

    return PacedHandler


def block(contents):
    start, values = contents
    return ModbusSequentialDataBlock(start, values)


async def serve(port, baudrate, ready, byte_gap_ms):
    slave = ModbusSlaveContext(
        co=block(COILS),
        di=block(DISCRETE_INPUTS),
        hr=block(HOLDING_REGISTERS),
        ir=block(INPUT_REGISTERS),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={UNIT: slave}, single=False)
    server = await StartAsyncSerialServer(
        context=context,
        framer=ModbusRtuFramer,
        port=port,
        baudrate=baudrate,
        bytesize=8,
        parity="N",
        stopbits=2,
        timeout=0.005,
        ignore_missing_slaves=True,
        defer_start=True,
        handler=paced_handler(byte_gap_ms / 1000.0) if byte_gap_ms > 0 else None,
    )
    await server.start()
    if server.transport is None:
        raise SystemExit(f"cannot open {port}")
    if ready:
        pathlib.Path(ready).write_text("ready\n")
    await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", required=True, help="serial device the slave listens on")
    parser.add_argument("--baudrate", type=int, default=19200)
    parser.add_argument("--ready", help="file written once the port is open")
    parser.add_argument("--byte-gap-ms", type=float, default=0.0,
                        help="send answers byte by byte with this pause (1.15 is a 9600 baud line)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING)
    asyncio.run(serve(args.port, args.baudrate, args.ready, args.byte_gap_ms))


if __name__ == "__main__":
    main()
