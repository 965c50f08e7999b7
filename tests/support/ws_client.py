#!/usr/bin/python3
"""A WebSocket client for the tests, driven through its standard streams.

    ws_client.py URL [CAFILE] [--header=NAME:VALUE ...] [--local=ADDRESS]

Connects to URL (from the local ADDRESS when given), with the given headers added to its
opening handshake; a wss:// server must
present a certificate that CAFILE vouches for, with the URL's host in it. Writes one line per
event to standard output:
    OPEN            connected
    MSG <text>      one text message received
    CLOSED <code>   the connection ended (code 1006 when it ended without a closing handshake)
    FAIL <reason>   it could not connect
Each line read from standard input is sent as one text message; the line CLOSE, or the end of
standard input, closes the connection. PAUSE stops reading from the connection (the server's
writes then back up) and RESUME reads again.
"""
import asyncio
import ssl
import sys

import websockets


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def stdin_lines():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 22)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    return reader


async def receive(ws, reading):
    try:
        while True:
            await reading.wait()
            message = await ws.recv()
            if isinstance(message, str):
                out("MSG " + message)
            else:
                out("BIN " + message.hex())
    except websockets.ConnectionClosed:
        pass


async def send(ws, reader, reading):
    while True:
        line = await reader.readline()
        if not line:
            break
        text = line.decode("utf-8").rstrip("\n")
        if text == "CLOSE":
            break
        if text == "PAUSE":
            reading.clear()
        elif text == "RESUME":
            reading.set()
        else:
            await ws.send(text)
    await ws.close()


async def main():
    url = sys.argv[1]
    headers = [a[len("--header="):].split(":", 1) for a in sys.argv[2:] if a.startswith("--header=")]
    local = [(a[len("--local="):], 0) for a in sys.argv[2:] if a.startswith("--local=")]
    cafiles = [a for a in sys.argv[2:] if not a.startswith("--")]
    context = None
    if url.startswith("wss://"):
        context = ssl.create_default_context(cafile=cafiles[0] if cafiles else None)
    try:
        # max_queue 1: while paused, at most one message waits here and the rest in the network.
        ws = await websockets.connect(url, ssl=context, open_timeout=10, max_size=None, max_queue=1,
                                      ping_interval=None, close_timeout=2,
                                      extra_headers=[(name.strip(), value.strip()) for name, value in headers],
                                      **({"local_addr": local[0]} if local else {}))
    except Exception as e:  # every way of not getting a connection is a result here
        out("FAIL %s: %s" % (type(e).__name__, e))
        return 1
    out("OPEN")
    reader = await stdin_lines()
    reading = asyncio.Event()
    reading.set()
    sender = asyncio.create_task(send(ws, reader, reading))
    await receive(ws, reading)
    out("CLOSED %s" % ws.close_code)
    sender.cancel()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
