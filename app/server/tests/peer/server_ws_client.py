#!/usr/bin/env python3
"""WebSocket clients for the marlix-server peer tests, run inside the server's namespace.

  watch PORT SECONDS NEEDLE...  subscribe to network/live (and ask for it every 2 s) until
                                every needle has appeared in a message; prints "seen NEEDLE"
                                for each, exits 0 when all were seen, 1 when time ran out.
  find PORT SECONDS NEEDLE...   as watch, then prints "message " and the message in which
                                the last needle appeared.
  silent PORT SECONDS           open a session, print "open", then never read again, so a
                                close from the server is never answered; ends after SECONDS.
"""

import asyncio
import json
import socket
import sys
import time

import websockets


def envelope(op, type_, id_):
    return json.dumps({"type": type_, "op": op, "id": id_})


async def watch(port, seconds, needles, show=False):
    missing = set(needles)
    deadline = time.monotonic() + seconds
    last = ""
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None) as ws:
        await ws.send(envelope("network/live", "subscribe", "sub"))
        asked = 0.0
        while missing and time.monotonic() < deadline:
            if time.monotonic() - asked > 2:
                await ws.send(envelope("network/live", "request", "ask"))
                asked = time.monotonic()
            try:
                message = await asyncio.wait_for(ws.recv(), 1)
            except asyncio.TimeoutError:
                continue
            last = message
            for needle in sorted(missing):
                if needle in message:
                    print(f"seen {needle}", flush=True)
                    missing.discard(needle)
            if show and not missing:
                print("message " + message, flush=True)
    if missing:
        print("missing " + " ".join(sorted(missing)), flush=True)
        print("last message: " + last[:2000], flush=True)
        return 1
    return 0


def silent(port, seconds):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        print("refused: " + head.decode(errors="replace"), flush=True)
        return 1
    # A small receive buffer, never read: the server's close frame is never answered.
    print("open", flush=True)
    time.sleep(seconds)
    return 0


def main():
    mode, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    if mode in ("watch", "find"):
        return asyncio.run(watch(port, seconds, sys.argv[4:], mode == "find"))
    if mode == "silent":
        return silent(port, seconds)
    print("unknown mode " + mode)
    return 2


if __name__ == "__main__":
    sys.exit(main())
