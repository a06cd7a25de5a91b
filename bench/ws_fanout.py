#!/usr/bin/env python3
"""WebSocket fan-out on loopback: SESSIONS python3-websockets clients in PROCESSES processes
subscribe to "network/bench" on a Release build of bench/WsFanoutServer.cpp, which then
publishes one BYTES event per second for SECONDS through WsServer::broadcast.

    bench/ws_fanout.py [SESSIONS=500] [SECONDS=60] [BYTES=100000] [PROCESSES=10]

Prints per-session frame counts, the largest gap between frames, closed sessions, the I/O
thread's lag probe (100 ms timer) and the server's peak RSS; exits 1 when a target is missed
(every session >= SECONDS-2 frames, no gap >= 1.5 s, none closed, lag p99 < 10 ms)."""

import asyncio
import http.client
import json
import multiprocessing as mp
import os
import subprocess
import sys
import time

from bench_build import build_program


def build_server():
    return build_program("marlix_ws_fanout_server")


def worker(port, sessions, ready, stop, results):
    import websockets  # Debian's python3-websockets

    async def session(index):
        times, closed = [], False
        try:
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=4 << 20,
                                          open_timeout=60, ping_interval=None) as ws:
                await ws.send(json.dumps({"type": "subscribe", "op": "network/bench", "id": "s"}))
                ack = json.loads(await asyncio.wait_for(ws.recv(), 60))
                assert ack["payload"] == {"ack": "subscribed"}, ack
                ready.release()
                while not stop.is_set():
                    try:
                        await asyncio.wait_for(ws.recv(), 0.5)
                        times.append(time.monotonic())
                    except asyncio.TimeoutError:
                        continue
        except Exception:  # noqa: BLE001 - a closed or refused session is a result
            closed = True
        gaps = [b - a for a, b in zip(times, times[1:])]
        return {"frames": len(times), "max_gap": max(gaps) if gaps else 0.0, "closed": closed}

    async def main():
        return await asyncio.gather(*(session(i) for i in range(sessions)))

    results.put(asyncio.run(main()))


def post(port, path, body, timeout):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    return json.loads(reply.read())


def main():
    sessions = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
    processes = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    # On a shared machine the lag probe measures the scheduler too: WS_FANOUT_SERVER_PREFIX
    # (for instance "nice -n -10") runs the server ahead of other work.
    prefix = os.environ.get("WS_FANOUT_SERVER_PREFIX", "").split()
    server = subprocess.Popen(prefix + [build_server(), "0"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[-1])
        ready, stop, results = mp.Semaphore(0), mp.Event(), mp.Queue()
        per = [sessions // processes + (1 if i < sessions % processes else 0)
               for i in range(processes)]
        workers = [mp.Process(target=worker, args=(port, n, ready, stop, results)) for n in per]
        for w in workers:
            w.start()
        for _ in range(sessions):
            if not ready.acquire(timeout=120):
                sys.exit("sessions did not all subscribe")
        stats = post(port, "/bench/run", {"seconds": seconds, "bytes": size}, seconds + 60)
        time.sleep(1.6)
        stop.set()
        everyone = [r for _ in workers for r in results.get(timeout=60)]
        for w in workers:
            w.join()
    finally:
        server.terminate()
        server.wait()
    frames = [r["frames"] for r in everyone]
    gaps = [r["max_gap"] for r in everyone]
    closed = sum(r["closed"] for r in everyone)
    print(f"sessions {len(everyone)} ({stats['recipients']} subscribed at the last push), "
          f"{seconds} pushes of {size} bytes")
    print(f"frames per session: min {min(frames)}, max {max(frames)}")
    print(f"largest gap between frames: {max(gaps):.3f} s; closed sessions: {closed}")
    print(f"I/O lag probe (100 ms timer, {stats['probes']} probes): p50 {stats['lag_p50_us']} us, "
          f"p99 {stats['lag_p99_us']} us, max {stats['lag_max_us']} us")
    print(f"server peak RSS: {stats['peak_rss_kib'] / 1024:.1f} MiB; the I/O thread was busy "
          f"{100 * stats['io_cpu_share']:.1f} % of the run")
    ok = (min(frames) >= seconds - 2 and max(gaps) < 1.5 and closed == 0
          and stats["lag_p99_us"] < 10_000)
    print("targets met" if ok else "TARGET MISSED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
