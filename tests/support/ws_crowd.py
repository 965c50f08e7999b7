#!/usr/bin/python3
"""Many TLS WebSockets of one address for the tests, driven through its standard streams.

    ws_crowd.py URL ADDRESS COUNT

Opens COUNT WebSockets to URL from the local ADDRESS (the relay's certificate is not checked),
all at once, and writes "OPEN <n>" once every attempt has ended, n of them open. Each line read
from standard input is a command:
    COUNT   writes "COUNT <n>": how many are open now (the others were closed by the server)
    ONE     opens one more and writes "ONE <ms>" once it is open, or "ONE FAIL <reason>"
The end of standard input closes them all.
"""
import asyncio
import ssl
import sys
import time

import websockets


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def open_one(url, address, context, open_sockets):
    ws = await websockets.connect(url, ssl=context, local_addr=(address, 0), open_timeout=10, max_size=None,
                                  ping_interval=None, close_timeout=1)
    open_sockets.add(ws)
    return ws


async def attempt(url, address, context, open_sockets):
    try:
        await open_one(url, address, context, open_sockets)
        return True
    except Exception:  # a refusal is a result here
        return False


async def main():
    url, address, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    open_sockets = set()
    results = await asyncio.gather(*(attempt(url, address, context, open_sockets) for _ in range(count)))
    out("OPEN %d" % sum(results))
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        command = line.decode().strip()
        if command == "COUNT":
            out("COUNT %d" % sum(1 for ws in open_sockets if ws.open))
        elif command == "ONE":
            began = time.monotonic()
            try:
                await open_one(url, address, context, open_sockets)
                out("ONE %d" % int((time.monotonic() - began) * 1000))
            except Exception as e:
                out("ONE FAIL %s: %s" % (type(e).__name__, e))
    for ws in open_sockets:
        await ws.close()


if __name__ == "__main__":
    asyncio.run(main())
