#!/usr/bin/env python3
"""python3-websockets against the device topics and requests of a server whose device core
drives olad's dummy moving light. Prints "ok   <check>" or "FAIL <check>: <detail>"; exits 1
on a failure. Arguments: the server's port, the light's device id, the new label."""

import asyncio
import json
import sys
import time

import websockets

PORT = int(sys.argv[1])
DEVICE = sys.argv[2]
LABEL = sys.argv[3]
URI = f"ws://127.0.0.1:{PORT}/ws"
TOPIC = "device/update/completed"
failures = 0


def check(name, condition, detail=""):
    global failures
    if condition:
        print(f"ok   {name}")
    else:
        failures += 1
        print(f"FAIL {name}: {detail}")


async def frames_until(ws, done, timeout):
    """Frames read until done(frame) holds or the time is up; the last one is done's."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            text = await asyncio.wait_for(ws.recv(), deadline - time.monotonic())
        except asyncio.TimeoutError:
            break
        frame = json.loads(text)
        seen.append(frame)
        if done(frame):
            return seen, True
    return seen, False


async def subscribe(ws, sid):
    await ws.send(json.dumps({"id": sid, "type": "subscribe", "op": TOPIC}))
    seen, ok = await frames_until(ws, lambda f: f.get("id") == sid, 3)
    return ok and seen[-1].get("payload") == {"ack": "subscribe"}


def events_of(frames, request_id):
    return [f for f in frames if f.get("type") == "event" and f.get("op") == TOPIC
            and f["payload"].get("requestId") == request_id]


async def change(ws, rid, op, payload):
    """Sends a request; its response and then the events up to its completed one."""
    await ws.send(json.dumps({"id": rid, "type": "request", "op": op, "payload": payload}))
    seen, ok = await frames_until(ws, lambda f: f.get("id") == rid, 5)
    if not ok or seen[-1].get("type") != "response":
        return None, seen, []
    request_id = seen[-1]["payload"].get("requestId", "")
    more, _ = await frames_until(
        ws, lambda f: f.get("type") == "event" and f["payload"].get("requestId") == request_id
        and f["payload"].get("completed") is True, 5)
    return request_id, seen, events_of(seen + more, request_id)


async def main():
    async with websockets.connect(URI) as first:
        check("first client's subscription acked", await subscribe(first, "s1"))

        request_id, seen, events = await change(
            first, "r1", "device/update/device-name",
            {"deviceId": DEVICE, "deviceName": LABEL, "protocol": "rdm"})
        check("rename answered with its request id", bool(request_id), json.dumps(seen))
        completed = [e for e in events if e["payload"]["completed"]]
        started = [e for e in events if not e["payload"]["completed"]]
        check("a started event before the completed one",
              bool(started) and bool(completed) and events.index(started[0]) <
              events.index(completed[0]), json.dumps(events))
        finished_at = time.monotonic()
        if completed:
            payload = completed[0]["payload"]
            check("completed with success", payload.get("result") == "success", json.dumps(payload))
            check("completed event lists its fields",
                  isinstance(payload.get("fields"), list) and
                  any(f.get("name") == "rdmDeviceLabel" and f.get("result") == "success"
                      for f in payload["fields"]) and
                  all(set(f) == {"name", "result", "message"} for f in payload["fields"]),
                  json.dumps(payload))
            check("started event has no result", all("result" not in e["payload"] for e in started))

        # A second client within 4 s of the completion gets it replayed after its ack.
        await asyncio.sleep(1)
        async with websockets.connect(URI) as second:
            await second.send(json.dumps({"id": "s2", "type": "subscribe", "op": TOPIC}))
            replay, _ = await frames_until(second, lambda f: False, 1.5)
            check("late subscriber answered well within 4 s", time.monotonic() - finished_at < 4)
            check("late subscriber: ack first",
                  bool(replay) and replay[0].get("id") == "s2" and
                  replay[0].get("payload") == {"ack": "subscribe"}, json.dumps(replay))
            replayed = events_of(replay[1:], request_id)
            check("late subscriber: the completed request replayed",
                  len(replayed) == 1 and replayed[0]["payload"]["completed"] is True,
                  json.dumps(replay))

        for n, status in enumerate(("on", "off")):
            rid = f"i{n}"
            identify_id, seen, events = await change(
                first, rid, "device/identify", {"deviceId": DEVICE, "status": status})
            done = [e for e in events if e["payload"]["completed"]]
            check(f"identify {status}: one completed event",
                  bool(identify_id) and len(done) == 1, json.dumps(seen + events))
            finished_at = time.monotonic()

        # Long after the last completion, a subscriber gets the ack alone.
        await asyncio.sleep(max(0.0, 11 - (time.monotonic() - finished_at)))
        async with websockets.connect(URI) as third:
            await third.send(json.dumps({"id": "s3", "type": "subscribe", "op": TOPIC}))
            frames, _ = await frames_until(third, lambda f: False, 1.5)
            check("subscriber after 11 s: only the ack",
                  len(frames) == 1 and frames[0].get("id") == "s3", json.dumps(frames))


asyncio.run(main())
sys.exit(1 if failures else 0)
