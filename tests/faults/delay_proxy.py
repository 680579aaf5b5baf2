#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that plays a slow or stalled server.

    delay_proxy.py TARGET_PORT      (forwards to 127.0.0.1:TARGET_PORT)

Listens on a free loopback port and prints "delay_proxy listening on PORT".
Then reads one command a line from stdin and answers "ok" once it holds:
  delay MS   every chunk, either way, is held MS milliseconds before it goes on
  stall      nothing goes on either way (new connections are accepted, but
             they hear nothing); what arrives is held and sent on resume
  pass       forward at once (the start state; also ends a stall)
End of stdin ends the proxy and every connection through it.
"""
import asyncio
import sys


class Mode:
    def __init__(self):
        self.delay = 0.0
        self.flowing = asyncio.Event()
        self.flowing.set()


async def pump(mode, reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await mode.flowing.wait()
            if mode.delay:
                await asyncio.sleep(mode.delay)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def serve(mode, target_port, client_r, client_w):
    try:
        server_r, server_w = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_w.close()
        return
    try:
        await asyncio.gather(pump(mode, client_r, server_w), pump(mode, server_r, client_w))
    except asyncio.CancelledError:
        # The proxy ends: close quietly (a cancelled connection task would
        # be reported as an error).
        client_w.close()
        server_w.close()


async def commands(mode):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        words = line.split()
        if words == ["stall"]:
            mode.flowing.clear()
        elif words == ["pass"]:
            mode.delay = 0.0
            mode.flowing.set()
        elif len(words) == 2 and words[0] == "delay":
            mode.delay = int(words[1]) / 1000.0
            mode.flowing.set()
        else:
            print("unknown command: %s" % line.strip(), flush=True)
            continue
        print("ok", flush=True)


async def main(target_port):
    mode = Mode()
    server = await asyncio.start_server(lambda r, w: serve(mode, target_port, r, w),
                                        "127.0.0.1", 0)
    print("delay_proxy listening on %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await commands(mode)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
