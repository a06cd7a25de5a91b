#!/usr/bin/env python3
"""python3-websockets against the whole server (the start-up probe, runtime running, logging
at debug level). Prints "ok   <check>" or "FAIL <check>: <detail>"; exits 1 on a failure.

    ws_server_checks.py PORT ROOT   ROOT is the server's writable root

Sends an offline sign-in, an offline resume and a Sig-Net settings patch carrying secrets,
then looks for those secrets in every file under ROOT/logs and in the log file served at
GET /api/server/session/logs. Also checks that the DMX topics reach the runtime's monitor."""

import asyncio
import http.client
import json
import os
import sys

import websockets

PORT = int(sys.argv[1])
ROOT = sys.argv[2]
URI = f"ws://127.0.0.1:{PORT}/ws"
PASSWORD = "Pw-Kept-Out-Of-Logs-7731"
TICKET = "Ticket-Kept-Out-Of-Logs-5519"
K0 = "c0ffee1d" * 8
failures = 0


def check(name, condition, detail=""):
    global failures
    if condition:
        print(f"ok   {name}", flush=True)
    else:
        failures += 1
        print(f"FAIL {name}: {detail}", flush=True)


async def ask(ws, op, id_, payload=None, type_="request"):
    frame = {"type": type_, "op": op, "id": id_}
    if payload is not None:
        frame["payload"] = payload
    await ws.send(json.dumps(frame))
    while True:
        reply = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if reply.get("id") == id_:
            return reply


async def next_with_op(ws, op, timeout=5):
    while True:
        frame = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if frame.get("op") == op:
            return frame


def leaks(text):
    lowered = text.lower()
    return [name for name, secret in (("password", PASSWORD), ("ticket", TICKET), ("K0", K0))
            if secret.lower() in lowered]


async def main():
    async with websockets.connect(URI, max_size=64 << 20) as ws:
        login = await ask(ws, "server/auth/offline-login", "l1",
                          {"request": {"email": "nobody@example.invalid", "password": PASSWORD}})
        check("an offline sign-in for an unknown account is refused",
              login.get("type") == "error", login)
        resume = await ask(ws, "server/auth/offline-resume", "l2",
                           {"request": {"offlineTicket": TICKET}})
        check("an offline resume with an unknown ticket is refused",
              resume.get("type") == "error", resume)
        patch = await ask(ws, "server/settings", "l3",
                          {"settingsPatch": {"signet": {"k0Hex": K0}}})
        check("the settings patch with a K0 is answered", patch.get("op") == "server/settings",
              patch)
        print("settings answer: " + json.dumps(patch), flush=True)

        # The DMX topics reach the running runtime's monitor.
        ack = await ask(ws, "network/dmx-overview", "d1", type_="subscribe")
        check("network/dmx-overview is acknowledged", ack.get("payload") == {"ack": "subscribe"},
              ack)
        overview = await next_with_op(ws, "network/dmx-overview")
        check("and the monitor's overview follows at once", overview.get("id") == "", overview)
        watched = await ask(ws, "network/dmx-universe/artnet/1", "d3", type_="subscribe")
        check("a universe topic the monitor can watch is acknowledged",
              watched.get("payload") == {"ack": "subscribe"}, watched)
        refused = await ask(ws, "network/dmx-universe/not-a-universe", "d2", type_="subscribe")
        check("the monitor refuses a universe topic it cannot read",
              refused.get("type") == "error"
              and refused.get("payload", {}).get("code") == "BAD_SUBSCRIPTION", refused)

    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    conn.request("GET", "/api/server/session/logs")
    response = conn.getresponse()
    served = response.read().decode(errors="replace")
    conn.close()
    check("GET /api/server/session/logs answers the log file", response.status == 200,
          f"{response.status} {served[:200]}")
    check("the served log holds the inbound frames", "ws.payload.inbound" in served
          and "server/auth/offline-login" in served, served[-400:])
    check("the served log holds no secret", not leaks(served), leaks(served))

    found = []
    for folder, _, files in os.walk(os.path.join(ROOT, "logs")):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                text = f.read().decode(errors="replace")
            if leaks(text):
                found.append((name, leaks(text)))
    check("no log file under the root holds a secret", not found, found)
    redacted = "[redacted]" in served
    check("the secret members are in the log with their values redacted", redacted)


asyncio.run(main())
sys.exit(1 if failures else 0)
