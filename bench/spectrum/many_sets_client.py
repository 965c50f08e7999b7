#!/usr/bin/python3
"""Many WebSockets of one address for the spectrum benchmarks, each with a set of figures of its own.

    many_sets_client.py URL ADDRESS COUNT STATION FIRST_POINTS

Opens COUNT TLS WebSockets to URL from the local ADDRESS (the relay's certificate is not
checked), subscribes the i-th to STATION at 25 frames/s with FIRST_POINTS + i points, and reads
every frame that comes. Writes "OPEN" once all are subscribed; at the end of standard input it
writes "FRAMES <n>" (all frames received) and closes them.
"""
import asyncio
import json
import ssl
import sys

import websockets


async def watch(url, address, station, points, context, opened, counts):
    ws = await websockets.connect(url, ssl=context, local_addr=(address, 0), max_size=None, ping_interval=None,
                                  close_timeout=2)
    await ws.send(json.dumps({"subscribe": {"station": station, "fps": 25, "points": points}}))
    opened.append(ws)
    try:
        async for _ in ws:
            counts[0] += 1
    except websockets.ConnectionClosed:
        pass


async def main():
    url, address, count, station, first = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    opened, counts = [], [0]
    tasks = [asyncio.create_task(watch(url, address, station, first + i, context, opened, counts)) for i in range(count)]
    while len(opened) < count:
        await asyncio.sleep(0.05)
    print("OPEN", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    print("FRAMES %d" % counts[0], flush=True)
    for ws in opened:
        await ws.close()
    for t in tasks:
        t.cancel()


if __name__ == "__main__":
    asyncio.run(main())
