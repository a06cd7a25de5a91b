#!/usr/bin/env python3
"""Device-update events on loopback: SESSIONS python3-websockets clients in PROCESSES
processes subscribe to "device/update/completed" on a Release build of
bench/DeviceEventsServer.cpp, whose tick-like thread then publishes RATE completed requests a
second for SECONDS through DeviceUpdateEventPublisher.

    bench/device_events.py [SESSIONS=500] [SECONDS=60] [RATE=200] [PROCESSES=10]

Prints the events each session got and the publishing call's time on that thread; exits 1
when a target is missed (every session gets every event, none closed, publish p99 < 50 us).

On four or more cores the server runs on the first half and the clients on the second, so the
figure is the server's and not the load generator's competing for its cores;
DEVICE_EVENTS_SHARE_CORES=1 runs both everywhere. DEVICE_EVENTS_LOG=1 has the server install
a logger at info that drops its records (each event's record is then built as in the real
server, without the console and file writes)."""

import asyncio
import http.client
import json
import multiprocessing as mp
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
TOPIC = "device/update/completed"


def build_server():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DMARLIX_BUILD_BENCH=ON", "-DMARLIX_BUILD_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", os.environ.get("BENCH_BUILD_JOBS", "3"),
                    "--target", "marlix_device_events_server"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "bench", "marlix_device_events_server")


def core_split():
    """(server cores, client cores), or (None, None) to leave both on every core."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 4 or os.environ.get("DEVICE_EVENTS_SHARE_CORES") == "1":
        return None, None
    half = len(cores) // 2
    return set(cores[:half]), set(cores[half:])


def worker(port, sessions, ready, stop, results, cores):
    if cores:
        os.sched_setaffinity(0, cores)
    import websockets  # Debian's python3-websockets

    async def session(index):
        seen, closed = set(), False
        try:
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws", open_timeout=60,
                                          ping_interval=None) as ws:
                await ws.send(json.dumps({"type": "subscribe", "op": TOPIC, "id": "s"}))
                ack = json.loads(await asyncio.wait_for(ws.recv(), 60))
                assert ack["payload"] == {"ack": "subscribe"}, ack
                ready.release()
                # After the run, read on until the backlog is drained (3 s without a frame).
                while True:
                    try:
                        frame = json.loads(await asyncio.wait_for(ws.recv(), 3))
                    except asyncio.TimeoutError:
                        if stop.is_set():
                            break
                        continue
                    if frame.get("op") == TOPIC and frame["payload"].get("completed"):
                        seen.add(frame["payload"]["requestId"])
        except Exception:  # noqa: BLE001 - a closed or refused session is a result
            closed = True
        return {"events": len(seen), "closed": closed}

    async def main():
        return await asyncio.gather(*(session(i) for i in range(sessions)))

    results.put(asyncio.run(main()))


def post(port, path, body, timeout):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    return json.loads(conn.getresponse().read())


def main():
    sessions = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    rate = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    processes = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    binary = os.environ.get("DEVICE_EVENTS_SERVER") or build_server()
    server_cores, client_cores = core_split()
    log = ["log"] if os.environ.get("DEVICE_EVENTS_LOG") == "1" else []
    server = subprocess.Popen(
        [binary, "0"] + log, stdout=subprocess.PIPE, text=True,
        preexec_fn=(lambda: os.sched_setaffinity(0, server_cores)) if server_cores else None)
    try:
        port = int(server.stdout.readline().split()[-1])
        ready, stop, results = mp.Semaphore(0), mp.Event(), mp.Queue()
        per = [sessions // processes + (1 if i < sessions % processes else 0)
               for i in range(processes)]
        workers = [mp.Process(target=worker, args=(port, n, ready, stop, results, client_cores)) for n in per]
        for w in workers:
            w.start()
        for _ in range(sessions):
            if not ready.acquire(timeout=120):
                sys.exit("sessions did not all subscribe")
        stats = post(port, "/bench/run", {"seconds": seconds, "rate": rate}, seconds + 60)
        stop.set()
        everyone = [r for _ in workers for r in results.get(timeout=600)]
        for w in workers:
            w.join()
    finally:
        server.terminate()
        server.wait()
    events = [r["events"] for r in everyone]
    closed = sum(r["closed"] for r in everyone)
    print(f"sessions {len(everyone)} ({stats['subscribers']} subscribed at the end), "
          f"{stats['events']} events at {rate}/s")
    print(f"events per session: min {min(events)}, max {max(events)}; closed sessions: {closed}")
    print(f"publishing call: p50 {stats['publish_p50_us']:.1f} us, "
          f"p99 {stats['publish_p99_us']:.1f} us, max {stats['publish_max_us']:.1f} us")
    print(f"its CPU time on that thread: p50 {stats['publish_cpu_p50_us']:.1f} us, "
          f"p99 {stats['publish_cpu_p99_us']:.1f} us (with one read of that clock, a system "
          "call, that the call's own time leaves out)")
    if server_cores:
        print(f"server on cores {sorted(server_cores)}, clients on {sorted(client_cores)}")
    if log:
        print("server logging at info (records built, then dropped)")
    print(f"load average {os.getloadavg()[0]:.1f}")
    ok = min(events) == stats["events"] and closed == 0 and stats["publish_p99_us"] < 50
    print("targets met" if ok else "TARGET MISSED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
