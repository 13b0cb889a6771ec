#!/usr/bin/env python3
"""Load generators for the media server benchmark (loopback only).

  load.py ranges  PORT PATH FILE COUNT       COUNT concurrent range requests, each checked
                                             byte for byte against FILE
  load.py trickle PORT PATH SLOW SECONDS     SLOW connections send a request one byte at a
                                             time; meanwhile normal GETs are timed
"""
import asyncio
import os
import random
import sys
import time

HOST = "127.0.0.1"


async def fetch(port, path, first=None, last=None, timeout=60):
    """One request on its own connection; returns (status, headers, body)."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), timeout)
    try:
        request = f"GET /{path} HTTP/1.1\r\nHost: {HOST}\r\n"
        if first is not None:
            request += f"Range: bytes={first}-{last}\r\n"
        writer.write((request + "\r\n").encode())
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ": " in line:
                k, v = line.split(": ", 1)
                headers[k.lower()] = v
        length = int(headers.get("content-length", "0"))
        body = await asyncio.wait_for(reader.readexactly(length), timeout)
        return lines[0], headers, body
    finally:
        writer.close()


async def ranges(port, path, file, count):
    size = os.path.getsize(file)
    rng = random.Random(1234)
    jobs = []
    for _ in range(count):
        first = rng.randrange(0, size - 1)
        last = min(size - 1, first + rng.randrange(1, 1 << 20))
        jobs.append((first, last))
    fd = os.open(file, os.O_RDONLY)

    async def one(first, last):
        try:
            status, headers, body = await fetch(port, path, first, last)
        except Exception as e:  # noqa: BLE001 - every failure counts as wrong
            return f"error {type(e).__name__}"
        if not status.endswith("206 Partial Content"):
            return f"status {status}"
        if headers.get("content-range") != f"bytes {first}-{last}/{size}":
            return "content-range " + headers.get("content-range", "-")
        if body != os.pread(fd, last - first + 1, first):
            return "body differs"
        return None

    start = time.monotonic()
    results = await asyncio.gather(*(one(f, l) for f, l in jobs))
    took = time.monotonic() - start
    os.close(fd)
    bad = [r for r in results if r]
    print(f"ranges: {count - len(bad)}/{count} answered correctly in {took:.2f} s")
    for r in sorted(set(bad))[:5]:
        print(f"  failure: {r}")
    return 0 if not bad else 1


async def trickle(port, path, slow, seconds):
    request = f"GET /{path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
    stop = asyncio.Event()
    opened = 0

    async def slow_peer():
        nonlocal opened
        try:
            _, writer = await asyncio.open_connection(HOST, port)
        except OSError:
            return
        opened += 1
        try:
            i = 0
            # Never the final byte: the request stays incomplete.
            while not stop.is_set() and i < len(request) - 1:
                writer.write(request[i : i + 1])
                await writer.drain()
                i += 1
                try:
                    await asyncio.wait_for(stop.wait(), 0.5)
                except asyncio.TimeoutError:
                    pass
        except OSError:
            pass
        finally:
            writer.close()

    peers = [asyncio.create_task(slow_peer()) for _ in range(slow)]
    await asyncio.sleep(2)
    latencies = []
    end = time.monotonic() + seconds
    ok = True
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            status, _, body = await fetch(port, path, 0, (1 << 20) - 1, timeout=10)
            ok = ok and status.endswith("206 Partial Content") and len(body) == 1 << 20
        except Exception:  # noqa: BLE001
            ok = False
            latencies.append(10.0)
            continue
        latencies.append(time.monotonic() - start)
        await asyncio.sleep(0.2)
    stop.set()
    await asyncio.gather(*peers)
    worst = max(latencies) if latencies else float("inf")
    print(f"trickle: {opened} slow connections open; {len(latencies)} normal GETs, "
          f"slowest {worst * 1000:.0f} ms, all correct: {ok}")
    return 0 if ok and worst < 1.0 else 1


def main():
    mode = sys.argv[1]
    if mode == "ranges":
        port, path, file, count = int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
        return asyncio.run(ranges(port, path, file, count))
    if mode == "trickle":
        port, path, slow, seconds = int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
        return asyncio.run(trickle(port, path, slow, seconds))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
