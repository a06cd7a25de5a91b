#!/usr/bin/env python3
"""python3-websockets against HttpServer with its WebSocket API over the network core.
Prints "ok   <check>" or "FAIL <check>: <detail>"; exits 1 on a failure.

    ws_live_checks.py PORT live SECONDS   runtime active: network/live for SECONDS, and
                                          server/status meanwhile; prints "status seen" once
                                          the first status frame is in, after which the test
                                          holds the controller in RESETTING for 1 s
    ws_live_checks.py PORT inactive       runtime inactive: network/live refused,
                                          server/status still pushed
"""

import asyncio
import json
import sys
import time

import websockets

PORT = int(sys.argv[1])
MODE = sys.argv[2]
URI = f"ws://127.0.0.1:{PORT}/ws"
failures = 0


def check(name, condition, detail=""):
    global failures
    if condition:
        print(f"ok   {name}", flush=True)
    else:
        failures += 1
        print(f"FAIL {name}: {detail}", flush=True)


def envelope(op, type_, id_, payload=None):
    e = {"type": type_, "op": op, "id": id_}
    if payload is not None:
        e["payload"] = payload
    return json.dumps(e)


async def next_frame(ws, timeout=5):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def live(seconds):
    async with websockets.connect(URI, max_size=16 << 20) as ws:
        await ws.send(envelope("network/live", "subscribe", "s1"))
        ack = await next_frame(ws)
        check("network/live subscribe is acknowledged with its id",
              ack == {"id": "s1", "op": "network/live", "payload": {"ack": "subscribe"},
                      "type": "response"}, ack)
        first = await next_frame(ws)
        check("then a response with the subscribe's id and the live data",
              first.get("id") == "s1" and first.get("op") == "network/live"
              and first.get("type") == "response" and "data" in first.get("payload", {}), first)
        times, bad = [], []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            frame = await next_frame(ws)
            times.append(time.monotonic())
            if (frame.get("id"), frame.get("op"), frame.get("type")) != ("", "network/live",
                                                                         "response"):
                bad.append(frame)
        gaps = [round((b - a) * 1000) for a, b in zip(times, times[1:])]
        check("periodic frames have an empty id", not bad, bad[:2])
        check(f"about one frame a second for {seconds} s",
              len(times) >= seconds - 1, f"{len(times)} frames")
        check("every gap is 1000 +- 150 ms", gaps and all(850 <= g <= 1150 for g in gaps), gaps)


async def status_changes(seconds):
    async with websockets.connect(URI) as ws:
        started = time.monotonic()
        await ws.send(envelope("server/status", "subscribe", "st"))
        ack = await next_frame(ws)
        check("server/status subscribe is acknowledged",
              ack.get("id") == "st" and ack.get("payload") == {"ack": "subscribe"}, ack)
        first = await next_frame(ws, 2)
        waited = (time.monotonic() - started) * 1000
        check("server/status arrives within 500 ms", waited <= 500, f"{waited:.0f} ms")
        check("with an empty id and the running status",
              first == {"id": "", "op": "server/status", "payload": {"status": "RUNNING"},
                        "type": "response"}, first)
        print("status seen", flush=True)
        seen = []
        end = started + seconds
        while time.monotonic() < end:
            try:
                frame = await next_frame(ws, max(0.1, end - time.monotonic()))
            except asyncio.TimeoutError:
                break
            seen.append((time.monotonic(), frame.get("payload", {}).get("status")))
        words = [word for _, word in seen]
        check("once more on each change: RESETTING, then RUNNING", words == ["RESETTING",
                                                                            "RUNNING"], words)
        if len(seen) == 2:
            held = (seen[1][0] - seen[0][0]) * 1000
            # The publisher looks every 500 ms, so a 1 s hold shows as 0.5 to 1.5 s, give or
            # take the scheduling of a loaded machine.
            check("RESETTING lasted about the 1 s it was held", 350 <= held <= 1750,
                  f"{held:.0f} ms")


async def run_live():
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    await asyncio.gather(live(seconds), status_changes(seconds))


async def run_inactive():
    async with websockets.connect(URI) as ws:
        await ws.send(envelope("network/live", "request", "r1"))
        refused = await next_frame(ws)
        check("network/live is refused while no runtime is active",
              refused.get("type") == "error" and refused.get("id") == "r1"
              and refused.get("payload", {}).get("code") == "runtime_inactive", refused)
        await ws.send(envelope("network/live", "subscribe", "r2"))
        refused = await next_frame(ws)
        check("and so is its subscription",
              refused.get("payload", {}).get("code") == "runtime_inactive", refused)
        started = time.monotonic()
        await ws.send(envelope("server/status", "subscribe", "st"))
        ack = await next_frame(ws)
        check("server/status is still subscribed", ack.get("payload") == {"ack": "subscribe"},
              ack)
        status = await next_frame(ws, 2)
        waited = (time.monotonic() - started) * 1000
        check("and its status still arrives within 500 ms",
              status.get("op") == "server/status" and waited <= 500,
              f"{status} after {waited:.0f} ms")
        try:
            extra = await next_frame(ws, 2.5)
            check("nothing more while nothing changes", False, extra)
        except asyncio.TimeoutError:
            check("nothing more while nothing changes", True)


asyncio.run(run_live() if MODE == "live" else run_inactive())
sys.exit(1 if failures else 0)
