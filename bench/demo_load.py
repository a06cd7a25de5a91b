#!/usr/bin/env python3
"""Load run of the demo server: the full venue with one WebSocket client on network/live.

usage: demo_load.py PROGRAM [SECONDS=600] [PORT=39190]
Starts PROGRAM on 127.0.0.1:PORT over a fresh writable root, keeps a network/live
subscription open for SECONDS, samples the process's memory every 5 s, then stops it with
SIGTERM. Prints one JSON summary: peak RSS (VmHWM), the tick watchdog's per-minute windows
after the first (discovery), the number of over-budget tick steps of the whole run and their
share of those ticks, from which p99 is bounded (under 1 % over budget: p99 under budget)."""

import asyncio
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


async def keep_live(port, seconds, pid, samples):
    received = 0
    async with websockets.connect("ws://127.0.0.1:%d/ws" % port, max_size=None) as socket:
        await socket.send(json.dumps({"id": "live", "type": "subscribe", "op": "network/live",
                                      "payload": {}}))
        end = time.monotonic() + seconds
        next_sample = 0.0
        while time.monotonic() < end:
            if time.monotonic() >= next_sample:
                samples.append((time.monotonic(), status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")))
                next_sample = time.monotonic() + 5
            try:
                await asyncio.wait_for(socket.recv(), 1)
                received += 1
            except asyncio.TimeoutError:
                pass
    return received


def main():
    program = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 39190
    folder = tempfile.mkdtemp(prefix="marlix-demo-load-")
    log_path = os.path.join(folder, "output.txt")
    config = os.path.join(os.path.dirname(os.path.realpath(program)), "marlix-demo.json")
    env = dict(os.environ)
    env["MARLIX_WRITABLE_ROOT"] = os.path.join(folder, "server-root")
    with open(log_path, "w") as log:
        process = subprocess.Popen([program, "--listen-port", str(port), "--config", config,
                                    "--writable-root", os.path.join(folder, "demo-root")],
                                   stdout=log, stderr=subprocess.STDOUT, env=env)
    started = time.monotonic()
    while "Client available" not in open(log_path).read():
        if process.poll() is not None or time.monotonic() - started > 120:
            print("demo server did not start; see", log_path)
            return 1
        time.sleep(0.2)
    request = urllib.request.Request("http://127.0.0.1:%d/api/server/session/user" % port,
                                     data=b'{"guest":true}',
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=10).read()
    samples = []
    pushes = asyncio.run(keep_live(port, seconds, process.pid, samples))
    peak_kib = status_kib(process.pid, "VmHWM")
    process.send_signal(signal.SIGTERM)
    code = process.wait(timeout=60)

    text = open(log_path).read()
    windows = [dict(re.findall(r"(\w+)=(\d+)", line))
               for line in text.splitlines() if "controller.watchdog.stats" in line]
    # The first minute holds the scene's 60 s discovery; the figures are for the rest.
    late = windows[1:]
    exceeded = text.count("controller.watchdog.tick_exceeded")
    ticks = sum(int(window.get("ticks", 0)) for window in late)
    print(json.dumps({
        "seconds": seconds,
        "exitCode": code,
        "pushesReceived": pushes,
        "peakRssMiB": round(peak_kib / 1024, 1),
        "lastRssMiB": round(samples[-1][1] / 1024, 1) if samples else None,
        "ticksAfterFirstMinute": ticks,
        "tickExceededEvents": exceeded,
        "tickExceededShare": round(exceeded / ticks, 5) if ticks else None,
        "maxTickMsPerMinute": [int(w.get("maxMs", 0)) for w in late],
        "avgTickMsPerMinute": [int(w.get("avgMs", 0)) for w in late],
        "goodbye": "Goodbye" in text,
        "log": log_path,
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
