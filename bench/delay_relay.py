#!/usr/bin/python3
"""A loopback relay that holds every byte for a while in each direction, as a distant service would.

Usage: delay_relay.py UPSTREAM_PORT DELAY_MS
Listens on 127.0.0.1 on a port of its own, prints "listening on PORT" once it does, and passes every
connection on to 127.0.0.1:UPSTREAM_PORT. Each chunk read from one side is written to the other DELAY_MS
after it arrived, in order; an end of stream travels the same way. A round trip through it costs twice
DELAY_MS, as a request and its answer cross a wide-area link.

The TCP handshake with the relay itself is local and immediate (the kernel completes it before the relay
sees the connection), so its round trip is put back: what the client writes is handed on no sooner than
three delays after the connection was accepted, when its first bytes would arrive had they waited for the
SYN's answer.
"""
import asyncio
import sys


async def pump(reader, writer, delay, not_before=0.0):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    pass
                return
            writer.write(data)
            try:
                await writer.drain()
            except OSError:
                return

    delivering = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((max(loop.time() + delay, not_before), data or None))
            if not data:
                break
    except OSError:
        queue.put_nowait((loop.time() + delay, None))
    await delivering


async def main():
    upstream_port, delay = int(sys.argv[1]), int(sys.argv[2]) / 1000

    async def relay(client_reader, client_writer):
        # The SYN there and its answer back, then the first bytes there.
        first_arrival = asyncio.get_running_loop().time() + 3 * delay
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, up_writer, delay, first_arrival),
                             pump(up_reader, client_writer, delay))
        for w in (client_writer, up_writer):
            w.close()

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    print(f"listening on {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
