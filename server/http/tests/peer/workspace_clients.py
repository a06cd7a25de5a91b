#!/usr/bin/env python3
"""Two python3-websockets clients on the dashboard workspace of the test server.
Arguments: port, then "race" (both put on the same revision) or "read REVISION" (a later
server must give that revision back). Prints "ok   <check>" or "FAIL <check>: <detail>";
exits 1 on a failure."""

import asyncio
import json
import sys

import websockets

URI = f"ws://127.0.0.1:{int(sys.argv[1])}/ws"
results = []  # (check, passed, detail)


def check(name, condition, detail=""):
    results.append((name, bool(condition), detail))


def workspace(owner):
    return {"schemaVersion": 1, "dashboards": [{
        "id": "main", "name": f"{owner}'s dashboard", "widgets": [{
            "id": "w1", "type": "image", "config": {"owner": owner},
            "layout": {"column": 0, "row": 0, "width": 4, "height": 3}, "order": 0}]}]}


async def ask(ws, op, request_id, payload=None):
    envelope = {"type": "request", "op": op, "id": request_id}
    if payload is not None:
        envelope["payload"] = payload
    await ws.send(json.dumps(envelope))
    while True:
        answer = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if answer.get("id") == request_id:
            return answer


async def race():
    async with websockets.connect(URI) as first, websockets.connect(URI) as second:
        a = await ask(first, "server/dashboard/workspace/get", "a0")
        b = await ask(second, "server/dashboard/workspace/get", "b0")
        check("both read no workspace yet",
              a["payload"] == {"workspace": None} and b["payload"] == {"workspace": None},
              f"{a} {b}")
        # Both edited revision 0; the first to save wins.
        a = await ask(first, "server/dashboard/workspace/put", "a1",
                      {"expectedRevision": 0, "workspace": workspace("first")})
        b = await ask(second, "server/dashboard/workspace/put", "b1",
                      {"expectedRevision": 0, "workspace": workspace("second")})
        check("the first put is ok", a["payload"].get("status") == "ok", a)
        saved = a["payload"].get("workspace", {})
        check("the first put stores revision 1", saved.get("revision") == 1, saved)
        check("the second put is a conflict", b["payload"].get("status") == "conflict", b)
        check("the conflict carries the first client's workspace",
              b["payload"].get("workspace") == saved, b)
        refused = await ask(second, "server/dashboard/workspace/put", "b2",
                            {"expectedRevision": -1, "workspace": workspace("second")})
        check("a negative revision is refused",
              refused["payload"].get("code") == "BAD_PAYLOAD" and
              "negative" in refused["payload"].get("message", ""), refused)
        again = await ask(second, "server/dashboard/workspace/get", "b3")
        check("the second client now reads the first one's workspace",
              again["payload"].get("workspace") == saved, again)


async def read(revision):
    async with websockets.connect(URI) as ws:
        got = await ask(ws, "server/dashboard/workspace/get", "r0")
        stored = (got["payload"] or {}).get("workspace") or {}
        check("a new server gives the stored revision", stored.get("revision") == revision, got)
        names = [d.get("name") for d in stored.get("dashboards", [])]
        check("and the first client's dashboards", names == ["first's dashboard"], names)


if sys.argv[2] == "race":
    asyncio.run(race())
else:
    asyncio.run(read(int(sys.argv[3])))
for name, passed, detail in results:
    print(f"ok   {name}" if passed else f"FAIL {name}: {detail}")
sys.exit(0 if results and all(passed for _, passed, _ in results) else 1)
