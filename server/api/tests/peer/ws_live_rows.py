#!/usr/bin/env python3
"""Follows network/live over python3-websockets and reports when a device at ADDRESS first
shows as connected and then as gone (listed as disconnected, or no longer connected).

    ws_live_rows.py PORT ADDRESS LIMIT_SECONDS

Prints "subscribed", then "connected T" and "disconnected T" with T on the monotonic clock
(the steady clock of the test process) in seconds; exits 1 if either is not seen in time."""

import asyncio
import json
import sys
import time

import websockets

PORT, ADDRESS, LIMIT = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])


def state(live):
    data = live.get("data") or {}
    if any(row.get("ipAddress") == ADDRESS and row.get("connectionStatus") == "connected"
           for row in data.get("devices", [])):
        return "connected"
    return "gone"


async def main():
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/ws", max_size=16 << 20) as ws:
        await ws.send(json.dumps({"type": "subscribe", "op": "network/live", "id": "rows"}))
        print("subscribed", flush=True)
        wanted = "connected"
        end = time.monotonic() + LIMIT
        while time.monotonic() < end:
            frame = json.loads(await asyncio.wait_for(ws.recv(), LIMIT))
            if frame.get("op") != "network/live" or frame.get("type") != "response":
                continue
            if state(frame.get("payload", {})) == wanted:
                print(f"{'connected' if wanted == 'connected' else 'disconnected'} "
                      f"{time.monotonic():.3f}", flush=True)
                if wanted == "gone":
                    return 0
                wanted = "gone"
    return 1


sys.exit(asyncio.run(main()))
