#!/usr/bin/python3
"""A Modbus RTU slave with fixed contents, for the serial port tests and the polling benchmark;
with --tcp a Modbus TCP server with the same contents on 127.0.0.1, at a port the system
chooses, which it writes into the --ready file.

Runs on Debian's python3-pymodbus (3.0). Addresses are sent as they stand (zero_mode); the
test programs in tests/modbus/serial expect exactly these values. Every unit of --units answers
on every port; a unit other than 17 has its own register values (see unit_registers), so that
the devices of one line can be told apart, and unit 30 holds values over several registers
(ENCODED_REGISTERS).

A control file (--control) lets a test change the slave while it runs; the slave reads it
whenever it changes, one command a line:
  silent          answer nothing, as a slave that was switched off
  answer          answer again (every unit)
  silent UNIT     that unit alone answers nothing
  answer UNIT     that unit answers again
  hr ADDR VALUE   set a holding register (also: ir, co, di) of every unit but 30
  refuse CODE     answer writes (functions 5, 6, 16) with exception CODE and leave the values;
                  refuse 0 takes them again
  corrupt         carry writes out but answer them with a broken CRC (TCP: another address);
                  intact answers them rightly again
  dump PATH       write every unit's first 40 holding registers and coils to PATH, one line a
                  unit: "UNIT hr V V ... co V V ..."
  corrupt N       the next N answers go out with a wrong CRC
  drop N          the next N answers are not sent
"""
import argparse
import asyncio
import logging
import os
import pathlib

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.server.async_io import ModbusConnectedRequestHandler, ModbusSingleRequestHandler
from pymodbus.transaction import ModbusRtuFramer

UNIT = 17
COILS = (0, [1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1])
DISCRETE_INPUTS = (0, [0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0])
HOLDING_REGISTERS = (0, [0x1234, 200, 0xFFFF, 0x8000, 7, 0, 100, 0x00C8, 0xABCD, 1])
INPUT_REGISTERS = (100, [1, 0xFFFF, 0x00C8, 0x7FFF, 42])

# Unit 30's holding and input registers: values as devices hold them over several registers.
ENCODED_UNIT = 30
ENCODED_REGISTERS = (0, [
    0x42F6, 0xE979,                  # 0: 123.456 as float, high word first
    0xE979, 0x42F6,                  # 2: the same, low word first
    0xFFFE,                          # 4: -2 as int16
    0xFFFF, 0xFFFE,                  # 5: -2 as int32, high word first
    0xFFFE, 0xFFFF,                  # 7: the same, low word first
    0x0000, 0x0100, 0x0000, 0x0005,  # 9: 2^40 + 5 as int64, high word first
    0x0005, 0x0000, 0x0100, 0x0000,  # 13: the same, low word first
    0x8001,                          # 17: a status word with bits 0 and 15 set
    0x5055, 0x4D50, 0x2D30, 0x3700,  # 18: "PUMP-07" as text
    0xC004, 0x0000, 0x0000, 0x0000,  # 22: -2.5 as double, high word first
    0xEE6B, 0x2800,                  # 26: 4,000,000,000 as uint32
    2000,                            # 28: raw counts for a scale of 0 to 4000
    6000,                            # 29: raw counts above it
    0x3412,                          # 30: 0x1234 with its bytes swapped
    0xF642, 0x79E9,                  # 31: 123.456 as float, bytes swapped in each register
])

# The benchmark's slaves: every address up to 2,000 holds a value that follows from it.
BENCH_SIZE = 2000
FUNCTION_OF_TABLE = {"co": 1, "di": 2, "hr": 3, "ir": 4}
WRITE_FUNCTIONS = (5, 6, 16)
DUMP_SIZE = 40


class Line:
    """What the control file says, shared by every port."""

    def __init__(self):
        self.silent = False
        self.silent_units = set()
        self.corrupt = 0
        self.drop = 0
        self.refuse = 0
        self.corrupt_writes = False

    def refusal(self, request):
        """The exception that answers a write, or None."""
        if self.refuse and request.function_code in WRITE_FUNCTIONS:
            return request.doException(self.refuse)
        return None

    def damaged(self, data, tcp):
        """A write's answer as the control file says: broken when asked for."""
        if not self.corrupt_writes:
            return data
        data = bytearray(data)
        if tcp and len(data) > 9 and data[7] in WRITE_FUNCTIONS:
            data[9] ^= 0x01
        elif not tcp and len(data) > 2 and data[1] in WRITE_FUNCTIONS:
            data[-1] ^= 0xFF
        return bytes(data)

    def answers(self, frame):
        return not self.silent and not (frame and frame[0] in self.silent_units)

    def outgoing(self, frame):
        """The answer as it goes out, or None: what corrupt and drop ask for."""
        if not self.answers(frame):
            return None
        if self.drop > 0:
            self.drop -= 1
            return None
        if self.corrupt > 0 and len(frame) > 2:
            self.corrupt -= 1
            return bytes(frame[:-1]) + bytes([frame[-1] ^ 0xFF])
        return frame


def execute_or_refuse(handler, execute, line, request, addr):
    """Carries a request out, or answers a write with the exception the control file asks for."""
    refused = line.refusal(request)
    if refused is None:
        execute(request, *addr)
        return
    refused.transaction_id = request.transaction_id
    refused.unit_id = request.unit_id
    handler.send(refused, *addr)


def make_handler(line, char_time):
    """A request handler that can fall silent and can send its answers at a line's pace:
    byte k of an answer leaves `char_time` seconds after byte k - 1."""

    class Handler(ModbusSingleRequestHandler):
        def execute(self, request, *addr):
            execute_or_refuse(self, super().execute, line, request, addr)

        def _send_(self, data):
            data = line.outgoing(data)
            if data is None:
                return
            data = line.damaged(data, False)
            if char_time <= 0:
                super()._send_(data)
                return
            if not hasattr(self, "_outgoing"):
                self._outgoing = asyncio.Queue()
                self._writer = asyncio.create_task(self._write_paced())
            self._outgoing.put_nowait(bytes(data))

        async def _write_paced(self):
            loop = asyncio.get_running_loop()
            free_at = 0.0
            while True:
                data = await self._outgoing.get()
                start = max(loop.time(), free_at)
                sent = 0
                while sent < len(data):
                    if self.transport is None:
                        return
                    due = min(len(data), int((loop.time() - start) / char_time) + 1)
                    if due > sent:
                        self.transport.write(data[sent:due])
                        sent = due
                    if sent < len(data):
                        await asyncio.sleep(max(0.0, start + sent * char_time - loop.time()))
                free_at = start + len(data) * char_time

    return Handler


def make_tcp_handler(line):
    """A TCP request handler that can fall silent, for every unit or for some."""

    class Handler(ModbusConnectedRequestHandler):
        def execute(self, request, *addr):
            execute_or_refuse(self, super().execute, line, request, addr)

        def _send_(self, data):
            if line.silent or (len(data) > 6 and data[6] in line.silent_units):
                return
            super()._send_(line.damaged(data, True))

    return Handler


async def serve_tcp(args, context, line, slaves):
    server = await StartAsyncTcpServer(
        context=context,
        address=("127.0.0.1", 0),
        ignore_missing_slaves=True,
        defer_start=True,
        handler=make_tcp_handler(line),
    )
    tasks = [asyncio.create_task(server.serve_forever())]
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    if args.control:
        tasks.append(asyncio.create_task(watch_control(args.control, line, slaves)))
    if args.ready:
        pathlib.Path(args.ready).write_text(f"{port}\n")
    await asyncio.gather(*tasks)


def block(contents):
    start, values = contents
    return ModbusSequentialDataBlock(start, values)


def bench_slave():
    return ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [(a // 3) % 2 for a in range(BENCH_SIZE)]),
        di=ModbusSequentialDataBlock(0, [(a // 5) % 2 for a in range(BENCH_SIZE)]),
        hr=ModbusSequentialDataBlock(0, [a for a in range(BENCH_SIZE)]),
        ir=ModbusSequentialDataBlock(0, [0x8000 | a for a in range(BENCH_SIZE)]),
        zero_mode=True,
    )


def unit_registers(unit, contents):
    """Unit 17's registers as they stand, unit 30's the encoded values; another unit's hold
    unit * 256 + address instead."""
    start, values = contents
    if unit == UNIT:
        return contents
    if unit == ENCODED_UNIT:
        return ENCODED_REGISTERS
    return (start, [unit * 256 + start + i for i in range(len(values))])


def test_slave(unit):
    return ModbusSlaveContext(
        co=block(COILS),
        di=block(DISCRETE_INPUTS),
        hr=block(unit_registers(unit, HOLDING_REGISTERS)),
        ir=block(unit_registers(unit, INPUT_REGISTERS)),
        zero_mode=True,
    )


def apply_control(text, line, slaves):
    for raw in text.splitlines():
        words = raw.split()
        if not words:
            continue
        if words == ["silent"]:
            line.silent = True
        elif words == ["answer"]:
            line.silent = False
            line.silent_units.clear()
            line.corrupt = line.drop = 0
        elif len(words) == 2 and words[0] in ("silent", "answer") and words[1].isdigit():
            if words[0] == "silent":
                line.silent_units.add(int(words[1]))
            else:
                line.silent_units.discard(int(words[1]))
        elif len(words) == 2 and words[0] in ("corrupt", "drop") and words[1].isdigit():
            setattr(line, words[0], int(words[1]))
        elif len(words) == 3 and words[0] in FUNCTION_OF_TABLE:
            for unit, slave in slaves.items():
                if unit != ENCODED_UNIT:
                    slave.setValues(FUNCTION_OF_TABLE[words[0]], int(words[1], 0), [int(words[2], 0)])
        elif len(words) == 2 and words[0] == "refuse" and words[1].isdigit():
            line.refuse = int(words[1])
        elif words == ["corrupt"]:
            line.corrupt_writes = True
        elif words == ["intact"]:
            line.corrupt_writes = False
        elif len(words) == 2 and words[0] == "dump":
            dump(words[1], slaves)
        else:
            logging.warning("control: cannot read %r", raw)


def dump(path, slaves):
    lines = []
    for unit, slave in sorted(slaves.items()):
        hr = " ".join(str(v) for v in slave.getValues(3, 0, DUMP_SIZE))
        co = " ".join(str(int(bool(v))) for v in slave.getValues(1, 0, DUMP_SIZE))
        lines.append(f"{unit} hr {hr} co {co}\n")
    temporary = path + ".part"
    pathlib.Path(temporary).write_text("".join(lines))
    os.replace(temporary, path)


async def watch_control(path, line, slaves):
    seen = None
    while True:
        try:
            stat = os.stat(path)
            stamp = (stat.st_mtime_ns, stat.st_size)
            if stamp != seen:
                seen = stamp
                apply_control(pathlib.Path(path).read_text(), line, slaves)
        except FileNotFoundError:
            pass
        await asyncio.sleep(0.01)


async def serve(args):
    units = [int(u) for u in args.units.split(",")]
    slaves = {u: (bench_slave() if args.bench else test_slave(u)) for u in units}
    context = ModbusServerContext(slaves=slaves, single=False)
    line = Line()
    char_time = args.byte_gap_ms / 1000.0
    if args.pace_baud:
        char_time = 11.0 / args.pace_baud
    if args.tcp:
        await serve_tcp(args, context, line, slaves)
        return
    servers = []
    for port in args.port:
        server = await StartAsyncSerialServer(
            context=context,
            framer=ModbusRtuFramer,
            port=port,
            baudrate=args.baudrate,
            bytesize=8,
            parity="N",
            stopbits=2,
            timeout=0.005,
            ignore_missing_slaves=True,
            defer_start=True,
            handler=make_handler(line, char_time),
        )
        await server.start()
        if server.transport is None:
            raise SystemExit(f"cannot open {port}")
        servers.append(server)
    tasks = [asyncio.create_task(s.serve_forever()) for s in servers]
    if args.control:
        tasks.append(asyncio.create_task(watch_control(args.control, line, slaves)))
    if args.ready:
        pathlib.Path(args.ready).write_text("ready\n")
    await asyncio.gather(*tasks)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", action="append", default=[], help="serial device to listen on (repeatable)")
    parser.add_argument("--tcp", action="store_true", help="a Modbus TCP server on 127.0.0.1 instead")
    parser.add_argument("--baudrate", type=int, default=19200)
    parser.add_argument("--ready", help="file written once every port is open")
    parser.add_argument("--byte-gap-ms", type=float, default=0.0,
                        help="send answers byte by byte with this pause (1.15 is a 9600 baud line)")
    parser.add_argument("--pace-baud", type=int, default=0,
                        help="send answers at the pace of a line at this rate, 8N2")
    parser.add_argument("--units", default=str(UNIT), help="unit addresses served, separated by commas")
    parser.add_argument("--bench", action="store_true", help="the benchmark's contents instead of the tests'")
    parser.add_argument("--control", help="control file, read whenever it changes")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if not args.port and not args.tcp:
        parser.error("--port or --tcp is needed")
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
