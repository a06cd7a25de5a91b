#!/usr/bin/env python3
"""network/live through HttpServer on loopback (a Release build of bench/WsLiveServer.cpp:
the network WebSocket adapter over the real network core and the real publishers).

    bench/ws_live_load.py fanout [SESSIONS=500] [SECONDS=60] [BYTES=100000] [PROCESSES=10]
        SESSIONS python3-websockets clients subscribe to network/live and count the pushes of
        the live publisher (one a second) for SECONDS. Targets: every session >= SECONDS-2
        frames, no gap >= 1.5 s, no session closed, no "publishSnapshot was slow".
    bench/ws_live_load.py requests [SESSIONS=16] [RATE=1000] [SECONDS=30] [BYTES=100000]
        SESSIONS clients send network/live requests paced at RATE a second in all and time
        each answer. Target: p99 < 5 ms.

Prints the figures and exits 1 when a target is missed. On a shared machine the server and
the clients can be kept apart on cores: WS_LIVE_SERVER_CPUS and WS_LIVE_CLIENT_CPUS (taskset
lists such as 4-5 or 6,7) pin each side."""

import asyncio
import http.client
import json
import multiprocessing as mp
import os
import subprocess
import sys
import tempfile
import time

from bench_build import build_program


def build_server():
    return build_program("marlix_ws_live_server")


def stats(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/bench/stats")
    return json.loads(conn.getresponse().read())


def fanout_worker(port, sessions, ready, stop, results):
    import websockets  # Debian's python3-websockets

    pin_clients()

    async def session():
        times, closed = [], False
        try:
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=16 << 20,
                                          open_timeout=60, ping_interval=None) as ws:
                await ws.send(json.dumps({"type": "subscribe", "op": "network/live", "id": "s"}))
                ack = json.loads(await asyncio.wait_for(ws.recv(), 60))
                assert ack["payload"] == {"ack": "subscribe"}, ack
                await asyncio.wait_for(ws.recv(), 60)  # the answer with the subscribe's id
                ready.release()
                while not stop.is_set():
                    try:
                        frame = await asyncio.wait_for(ws.recv(), 0.5)
                    except asyncio.TimeoutError:
                        continue
                    if stop.is_set():
                        break
                    if '"id":""' in frame[:16]:
                        times.append(time.monotonic())
        except Exception:  # noqa: BLE001 - a closed or refused session is a result
            closed = True
        gaps = [b - a for a, b in zip(times, times[1:])]
        return {"times": times, "max_gap": max(gaps) if gaps else 0.0, "closed": closed}

    async def main():
        return await asyncio.gather(*(session() for _ in range(sessions)))

    results.put(asyncio.run(main()))


def fanout(port, args):
    sessions = int(args[0]) if len(args) > 0 else 500
    seconds = int(args[1]) if len(args) > 1 else 60
    processes = int(args[3]) if len(args) > 3 else 10
    ready, stop, results = mp.Semaphore(0), mp.Event(), mp.Queue()
    per = [sessions // processes + (1 if i < sessions % processes else 0)
           for i in range(processes)]
    workers = [mp.Process(target=fanout_worker, args=(port, n, ready, stop, results))
               for n in per]
    for w in workers:
        w.start()
    for _ in range(sessions):
        if not ready.acquire(timeout=120):
            sys.exit("sessions did not all subscribe")
    before = stats(port)["slowPasses"]
    start = time.monotonic()
    time.sleep(seconds)
    end = time.monotonic()
    stop.set()
    everyone = [r for _ in workers for r in results.get(timeout=120)]
    for w in workers:
        w.join()
    after = stats(port)
    # Frames that landed inside the measured window, per session.
    frames = [sum(1 for t in r["times"] if start <= t < end) for r in everyone]
    gaps = [r["max_gap"] for r in everyone]
    closed = sum(r["closed"] for r in everyone)
    slow = after["slowPasses"] - before
    print(f"sessions {len(everyone)} on network/live, document {after['documentBytes']} bytes, "
          f"{seconds} s")
    print(f"frames per session: min {min(frames)}, max {max(frames)}")
    print(f"largest gap between frames: {max(gaps):.3f} s; closed sessions: {closed}")
    print(f"'publishSnapshot was slow' records: {slow}; server peak RSS "
          f"{after['peakRssKib'] / 1024:.1f} MiB")
    return min(frames) >= seconds - 2 and max(gaps) < 1.5 and closed == 0 and slow == 0


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def pin_clients():
    if os.environ.get("WS_LIVE_CLIENT_CPUS"):
        os.sched_setaffinity(0, cpu_list(os.environ["WS_LIVE_CLIENT_CPUS"]))


def request_worker(port, rate, seconds, results):
    import websockets

    pin_clients()

    async def main():
        latencies = []
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=16 << 20,
                                      ping_interval=None) as ws:
            period = 1.0 / rate
            start = time.monotonic()
            n = 0
            while True:
                due = start + n * period
                now = time.monotonic()
                if due - start >= seconds:
                    break
                if due > now:
                    await asyncio.sleep(due - now)
                sent = time.perf_counter()
                await ws.send(json.dumps({"type": "request", "op": "network/live",
                                          "id": str(n)}))
                await ws.recv()
                latencies.append(time.perf_counter() - sent)
                n += 1
        return latencies

    results.put(asyncio.run(main()))


def requests(port, args):
    sessions = int(args[0]) if len(args) > 0 else 16
    rate = int(args[1]) if len(args) > 1 else 1000
    seconds = int(args[2]) if len(args) > 2 else 30
    results = mp.Queue()
    workers = [mp.Process(target=request_worker, args=(port, rate / sessions, seconds, results))
               for _ in range(sessions)]
    for w in workers:
        w.start()
    latencies = sorted(x for _ in workers for x in results.get(timeout=seconds + 120))
    for w in workers:
        w.join()
    info = stats(port)

    def at(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000

    achieved = len(latencies) / seconds
    print(f"network/live requests over {sessions} sessions, document {info['documentBytes']} "
          f"bytes: {len(latencies)} in {seconds} s ({achieved:.0f}/s, asked {rate}/s)")
    print(f"latency p50 {at(0.5):.2f} ms, p99 {at(0.99):.2f} ms, max {latencies[-1] * 1000:.1f} ms")
    return at(0.99) < 5 and achieved >= 0.95 * rate


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("fanout", "requests"):
        sys.exit(__doc__)
    mode, args = sys.argv[1], sys.argv[2:]
    size = args[2 if mode == "fanout" else 3] if len(args) > (2 if mode == "fanout" else 3) \
        else "100000"
    binary = os.environ.get("WS_LIVE_SERVER") or build_server()
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, MARLIX_WRITABLE_ROOT=root)
        pin = ["taskset", "-c", os.environ["WS_LIVE_SERVER_CPUS"]] \
            if os.environ.get("WS_LIVE_SERVER_CPUS") else []
        server = subprocess.Popen(pin + [binary, size], stdout=subprocess.PIPE, text=True, env=env)
        try:
            line = server.stdout.readline()
            while line and not line.startswith("listening on"):
                line = server.stdout.readline()
            port = int(line.split()[-1])
            ok = fanout(port, args) if mode == "fanout" else requests(port, args)
        finally:
            server.terminate()
            server.wait()
    print(f"load average {os.getloadavg()[0]:.1f}")
    print("targets met" if ok else "TARGET MISSED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
