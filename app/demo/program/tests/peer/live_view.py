#!/usr/bin/env python3
"""Subscribes to network/live on a demo server and waits until the live view lists the
scene's online devices and their RDM children, and every NEEDLE has appeared in a message.

usage: live_view.py WS_URL SCENE_FILE TIMEOUT_SECONDS [NEEDLE...]
Prints one JSON line {"nodes": N, "children": M, "offline": K, "missing": [...]} with the
best counts seen and the needles never seen; exit code 0 when all online devices and all
children were listed and every needle was seen, 1 otherwise."""

import asyncio
import json
import re
import sys
import time

import websockets


def uid_key(text):
    """"7ff0:1" and "7FF0:00000001" alike; anything else as it is."""
    parts = str(text).lower().split(":")
    if len(parts) != 2 or not all(re.fullmatch(r"[0-9a-f]+", part) for part in parts):
        return str(text)
    return "%04x%08x" % (int(parts[0], 16), int(parts[1], 16))


def scene_uids(scene):
    offline = scene.get("network", {}).get("offlineDeviceId", "")
    nodes, children, offline_uids = set(), set(), set()
    for device in scene["devices"]:
        if device["id"] == offline:
            offline_uids.add(uid_key(device["rdmUid"]))
            continue
        nodes.add(uid_key(device["rdmUid"]))
        ports = device["responderConfig"]["device"].get("artnet", {}).get("ports", [])
        if isinstance(ports, dict):
            ports = list(ports.values())
        for port in ports:
            for child in port.get("rdm_devices", []):
                uid = child["uid"]
                children.add("%04x%08x" % (uid["manufacturer"], uid["device_id"]))
    return nodes, children, offline_uids


async def watch(url, scene, timeout, needles):
    nodes, children, offline = scene_uids(scene)
    missing = set(needles)
    best = {"nodes": 0, "children": 0, "offline": 0}
    # The counts of the first document, to tell a view that was never emptied. Flat members:
    # the peer tests read the line from its last "{".
    first = None
    deadline = time.monotonic() + timeout
    async with websockets.connect(url, max_size=None) as socket:
        await socket.send(json.dumps({"id": "live", "type": "subscribe", "op": "network/live",
                                      "payload": {}}))
        while time.monotonic() < deadline:
            try:
                text = await asyncio.wait_for(socket.recv(), deadline - time.monotonic())
            except asyncio.TimeoutError:
                break
            missing = {needle for needle in missing if needle not in text}
            payload = json.loads(text).get("payload")
            if isinstance(payload, dict) and isinstance(payload.get("data"), dict):
                payload = payload["data"]
            if not isinstance(payload, dict) or not isinstance(payload.get("devices"), list):
                continue
            listed = {uid_key(row.get("rdmUid", "")) for row in payload["devices"]}
            now = {"nodes": len(nodes & listed), "children": len(children & listed),
                   "offline": len(offline & listed)}
            if first is None:
                first = (now["nodes"], now["children"])
            now["firstNodes"], now["firstChildren"] = first
            if (now["nodes"], now["children"]) > (best["nodes"], best["children"]):
                best = dict(now)
            best["missing"] = sorted(missing)
            if now["nodes"] == len(nodes) and now["children"] == len(children):
                now["missing"] = sorted(missing)
                if not missing:
                    return now, True
    best["missing"] = sorted(missing)
    best["firstNodes"], best["firstChildren"] = first or (0, 0)
    return best, False


def main():
    url, scene_file, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
    with open(scene_file) as file:
        scene = json.load(file)
    counts, complete = asyncio.run(watch(url, scene, timeout, sys.argv[4:]))
    print(json.dumps(counts))
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
