#!/usr/bin/python3
"""A Modbus TCP slave that misbehaves on purpose, for the tests of Ferrox's TCP polling.

Listens on 127.0.0.1 at a port the system chooses and writes that port into the --ready file.
Registers hold 1000 + address, coils and discrete inputs address % 2. A wrong answer carries
0x0BAD in every register, so that a tag showing 2989 with good quality is a fault of the master.

The control file (--control) holds the mode, read whenever it changes:
  good        answer every request correctly
  silent      accept and read requests, answer nothing
  close       close every connection as soon as it is accepted
  reset       reset the connection when a request arrives
  wrongtid    answer with another transaction id
  late        send an answer with the previous transaction id first, then the right one
  wrongunit   answer as another unit
  shortlen    an MBAP length one less than the frame
  longlen     an MBAP length ten more than the frame
  badprotocol a protocol id other than 0
  garbage     random bytes instead of an answer
  pieces      the right answer, one byte at a time, 2 ms apart
  exception   exception 02 (illegal data address)
"""
import argparse
import asyncio
import os
import pathlib
import random
import socket
import struct

BAD = 0x0BAD


class State:
    def __init__(self, control):
        self.control = control
        self.mode = "good"
        self.seen = None
        self.requests = 0

    def refresh(self):
        if not self.control:
            return
        try:
            stat = os.stat(self.control)
        except FileNotFoundError:
            return
        stamp = (stat.st_mtime_ns, stat.st_size)
        if stamp != self.seen:
            self.seen = stamp
            words = pathlib.Path(self.control).read_text().split()
            self.mode = words[0] if words else "good"


def answer_pdu(function, start, quantity, bad=False):
    if function in (3, 4):
        values = [BAD if bad else (1000 + start + i) & 0xFFFF for i in range(quantity)]
        data = b"".join(struct.pack(">H", v) for v in values)
    else:
        bits = [1 if bad else (start + i) % 2 for i in range(quantity)]
        data = bytearray((quantity + 7) // 8)
        for i, b in enumerate(bits):
            if b:
                data[i // 8] |= 1 << (i % 8)
        data = bytes(data)
    return bytes([function, len(data)]) + data


def mbap(tid, unit, pdu, protocol=0, length=None):
    if length is None:
        length = len(pdu) + 1
    return struct.pack(">HHHB", tid, protocol, length, unit) + pdu


async def serve_client(reader, writer, state):
    state.refresh()
    if state.mode == "close":
        writer.close()
        return
    try:
        while True:
            header = await reader.readexactly(7)
            tid, _protocol, length, unit = struct.unpack(">HHHB", header)
            pdu = await reader.readexactly(length - 1)
            state.requests += 1
            state.refresh()
            mode = state.mode
            function, start, quantity = pdu[0], *struct.unpack(">HH", pdu[1:5])
            good = mbap(tid, unit, answer_pdu(function, start, quantity))
            bad_pdu = answer_pdu(function, start, quantity, bad=True)
            if mode == "silent":
                continue
            if mode == "reset":
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
                return
            if mode == "close":
                writer.close()
                return
            if mode == "wrongtid":
                out = mbap((tid + 7) & 0xFFFF, unit, bad_pdu)
            elif mode == "late":
                out = mbap((tid - 1) & 0xFFFF, unit, bad_pdu) + good
            elif mode == "wrongunit":
                out = mbap(tid, (unit + 1) & 0xFF, bad_pdu)
            elif mode == "shortlen":
                out = mbap(tid, unit, bad_pdu, length=len(bad_pdu))
            elif mode == "longlen":
                out = mbap(tid, unit, bad_pdu, length=len(bad_pdu) + 11)
            elif mode == "badprotocol":
                out = mbap(tid, unit, bad_pdu, protocol=1)
            elif mode == "garbage":
                out = bytes(random.randrange(256) for _ in range(random.randrange(1, 40)))
            elif mode == "exception":
                out = mbap(tid, unit, bytes([function | 0x80, 2]))
            elif mode == "pieces":
                for b in good:
                    writer.write(bytes([b]))
                    await writer.drain()
                    await asyncio.sleep(0.002)
                continue
            else:
                out = good
            writer.write(out)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main_async(args):
    state = State(args.control)
    server = await asyncio.start_server(lambda r, w: serve_client(r, w, state), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    if args.ready:
        pathlib.Path(args.ready).write_text(f"{port}\n")
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ready", help="file that receives the port once the slave listens")
    parser.add_argument("--control", help="control file holding the mode")
    asyncio.run(main_async(parser.parse_args()))


if __name__ == "__main__":
    main()
