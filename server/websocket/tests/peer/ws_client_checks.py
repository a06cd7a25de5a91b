#!/usr/bin/env python3
"""python3-websockets (and a raw socket where a client must misbehave) against the test
server of WsPeerServer.h. Prints "ok   <check>" or "FAIL <check>: <detail>"; exits 1 on a
failure. Argument: the server's port."""

import asyncio
import http.client
import json
import os
import socket
import struct
import sys
import threading
import time

import websockets

PORT = int(sys.argv[1])
URI = f"ws://127.0.0.1:{PORT}/ws"
failures = 0


def check(name, condition, detail=""):
    global failures
    if condition:
        print(f"ok   {name}")
    else:
        failures += 1
        print(f"FAIL {name}: {detail}")


def http_json(method, path, body=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    conn.request(method, path, body=json.dumps(body) if body is not None else None,
                 headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, json.loads(data) if data else None


def envelope(op, type_="request", id_="", payload=None):
    e = {"type": type_, "op": op, "id": id_}
    if payload is not None:
        e["payload"] = payload
    return json.dumps(e)


async def ask(ws, op, type_="request", id_="q", payload=None):
    await ws.send(envelope(op, type_, id_, payload))
    return json.loads(await asyncio.wait_for(ws.recv(), 5))


# --- raw RFC 6455 client: for the handshakes and readers websockets will not fake ---------

def raw_handshake(host="127.0.0.1:%d" % PORT, origin=None, rcvbuf=None):
    sock = socket.socket()
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", PORT))
    lines = [f"GET /ws HTTP/1.1", f"Host: {host}", "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return sock, status


def raw_send_text(sock, text):
    data = text.encode()
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(data) < 126:
        header += bytes([0x80 | len(data)])
    else:
        header += bytes([0x80 | 126]) + struct.pack("!H", len(data))
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(min(n - len(out), 1 << 20))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def raw_read_frame(sock):
    b0, b1 = recv_exact(sock, 2)
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack("!H", recv_exact(sock, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", recv_exact(sock, 8))[0]
    return b0 & 0x0F, recv_exact(sock, length)


def raw_read_until_close(sock, limit_s=20):
    """Data frames' texts, then the close code and reason (None when the stream just ended)."""
    texts, deadline = [], time.time() + limit_s
    sock.settimeout(limit_s)
    while time.time() < deadline:
        try:
            opcode, payload = raw_read_frame(sock)
        except (EOFError, OSError):
            return texts, None, None
        if opcode == 8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            return texts, code, payload[2:].decode(errors="replace")
        if opcode == 1:
            texts.append(payload.decode())
    return texts, None, None


# --- checks --------------------------------------------------------------------------------

async def session_ids():
    ids = []
    for _ in range(3):
        async with websockets.connect(URI) as ws:
            reply = await ask(ws, "server/status")
            ids.append(int(reply["payload"]["session"].split("-")[1]))
    check("session ids rise after closes", ids[0] < ids[1] < ids[2], ids)


async def bad_envelopes():
    async with websockets.connect(URI) as ws:
        for frame in ["not json", "[1,2]", '{"type":"request","id":"k"}', '{"op":"server/status"}']:
            await ws.send(frame)
            reply = json.loads(await asyncio.wait_for(ws.recv(), 5))
            check(f"BAD_ENVELOPE for {frame!r}",
                  reply == {"id": "", "op": "", "type": "error",
                            "payload": {"code": "BAD_ENVELOPE", "message": "Invalid WS envelope"}},
                  reply)
        await ws.send(b'{"type":"request","op":"server/status","id":"bin"}')
        reply = await ask(ws, "server/status", id_="after-binary")
        check("a binary frame gets nothing", reply["id"] == "after-binary", reply)


async def gate_and_dispatch():
    async with websockets.connect(URI) as ws:
        await ask(ws, "server/config", payload={"active": False})
        reply = await ask(ws, "network/live", "subscribe", "g1")
        check("gated op answers runtime_inactive with its id",
              reply["id"] == "g1" and reply["payload"]["code"] == "runtime_inactive", reply)
        reply = await ask(ws, "server/status", id_="s1")
        check("allow-listed op reaches its adapter", reply["type"] == "response", reply)
        reply = await ask(ws, "bogus/x", id_="u1")
        check("unknown prefix is UNKNOWN_OP",
              reply["payload"]["code"] == "UNKNOWN_OP" and reply["id"] == "u1", reply)
        await ask(ws, "server/config", payload={"active": True})
        reply = await ask(ws, "network/throw", id_="t1")
        check("an adapter exception is INTERNAL_ERROR with the fixed text",
              reply["payload"]["code"] == "INTERNAL_ERROR" and "test adapter" not in json.dumps(reply)
              and reply["payload"]["message"].startswith("The Marlix server could not complete"),
              reply)
        reply = await ask(ws, "network/live", "subscribe", "g2")
        check("the session serves on after the exception", reply["payload"] == {"ack": "subscribed"},
              reply)


async def broadcast_to_subscribers():
    async with websockets.connect(URI) as a, websockets.connect(URI) as b:
        await ask(a, "server/config", payload={"active": True})
        await ask(a, "network/test-a", "subscribe")
        c = await websockets.connect(URI)
        await ask(c, "network/test-a", "subscribe")
        await c.close()
        for _ in range(50):
            if http_json("GET", "/test/subscribers?topic=network/test-a")[1]["count"] == 1:
                break
            await asyncio.sleep(0.05)
        count = http_json("GET", "/test/subscribers?topic=network/test-a")[1]["count"]
        check("after a close the store keeps nothing of the session", count == 1, count)
        await asyncio.get_running_loop().run_in_executor(
            None, http_json, "POST", "/test/push", {"topic": "network/test-a", "count": 3})
        got = [json.loads(await asyncio.wait_for(a.recv(), 5))["payload"]["seq"] for _ in range(3)]
        check("a broadcast from another thread reaches the subscriber in order", got == [0, 1, 2], got)
        reply = await ask(b, "server/status", id_="b1")
        check("a session that did not subscribe gets none", reply["id"] == "b1", reply)


async def origins_and_hosts():
    try:
        async with websockets.connect(URI, origin="http://evil.example"):
            check("a foreign origin is refused", False, "connected")
    except websockets.exceptions.InvalidStatusCode as e:
        check("a foreign origin is refused with 403", e.status_code == 403, e.status_code)
    for origin in [None, f"http://127.0.0.1:{PORT}", f"http://localhost:{PORT}"]:
        try:
            async with websockets.connect(URI, origin=origin) as ws:
                reply = await ask(ws, "server/status")
                check(f"origin {origin} passes", reply["type"] == "response", reply)
        except Exception as e:  # noqa: BLE001
            check(f"origin {origin} passes", False, repr(e))
    sock, status = raw_handshake(host="evil.example")
    sock.close()
    check("Host evil.example gets 421", status == 421, status)
    sock, status = raw_handshake()
    sock.close()
    check("the raw handshake itself is accepted", status == 101, status)


def stalled_reader(kind, topic, pushes):
    """A raw client that subscribes and then stops reading, beside a healthy websockets client;
    returns what the stalled one finally reads, and what the healthy one got."""
    sock, status = raw_handshake(rcvbuf=4096)
    assert status == 101, status
    raw_send_text(sock, envelope(topic, "subscribe", "st"))
    opcode, payload = raw_read_frame(sock)
    assert json.loads(payload)["payload"] == {"ack": "subscribed"}, payload

    healthy_got = []

    async def healthy(ready):
        async with websockets.connect(URI, max_size=4 << 20, max_queue=None) as ws:
            await ask(ws, topic, "subscribe")
            ready.set()
            while len(healthy_got) < pushes:
                frame = json.loads(await asyncio.wait_for(ws.recv(), 20))
                healthy_got.append(frame["payload"]["seq"])

    ready = threading.Event()
    t = threading.Thread(target=lambda: asyncio.run(healthy(ready)))
    t.start()
    ready.wait(10)
    http_json("POST", "/test/push", {"topic": topic, "kind": kind, "bytes": 1_000_000,
                                      "count": pushes, "intervalMs": 25})
    t.join(30)
    time.sleep(0.3)
    return sock, healthy_got


def stalled_readers():
    pushes = 40
    sock, healthy = stalled_reader("event", "network/big-events", pushes)
    texts, code, reason = raw_read_until_close(sock)
    sock.close()
    check("a stalled reader of events is closed with 1008 \"send queue full\"",
          code == 1008 and reason == "send queue full", (code, reason, len(texts)))
    check("it got fewer than all events", len(texts) < pushes, len(texts))
    check("the healthy reader got every event", healthy == list(range(pushes)), healthy[-3:])

    sock, healthy = stalled_reader("periodic", "network/live", pushes)
    raw_send_text(sock, envelope("server/status", id_="still-open"))
    sock.settimeout(10)
    seqs, open_reply = [], None
    try:
        while True:
            opcode, payload = raw_read_frame(sock)
            if opcode == 8:
                break
            frame = json.loads(payload)
            if frame["id"] == "still-open":
                open_reply = frame
                break
            seqs.append(frame["payload"]["seq"])
    except (EOFError, OSError) as e:
        seqs.append(repr(e))
    sock.close()
    check("a stalled reader of periodic pushes stays open", open_reply is not None, seqs[-3:])
    check("its queue kept only the newest push",
          len(seqs) < pushes and seqs and seqs[-1] == pushes - 1, (len(seqs), seqs[-3:]))
    check("the healthy reader got every periodic push", healthy == list(range(pushes)),
          healthy[-3:])


async def main():
    await session_ids()
    await bad_envelopes()
    await gate_and_dispatch()
    await broadcast_to_subscribers()
    await origins_and_hosts()
    await asyncio.get_running_loop().run_in_executor(None, stalled_readers)


asyncio.run(main())
sys.exit(1 if failures else 0)
