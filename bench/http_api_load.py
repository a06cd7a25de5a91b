#!/usr/bin/env python3
"""The server and network adapters under a steady load: PROCESSES python3 http.client clients,
each on one kept-alive connection, paced together at RATE requests/s for SECONDS, alternate
GET /api/server/auth/state and GET /api/network/tolvex-enums on a Release build of
bench/AdapterHttpLoadServer.cpp. The run is made twice: alone, and with one offline sign-in
(PBKDF2 on the handler thread) per second beside it.

    bench/http_api_load.py [SECONDS=60] [RATE=1000] [PROCESSES=8]

Prints the latency percentiles of both runs; exits 1 when the run without sign-ins misses
p99 < 5 ms."""

import http.client
import json
import multiprocessing as mp
import os
import subprocess
import sys
import time

from bench_build import build_program

PATHS = ["/api/server/auth/state", "/api/network/tolvex-enums"]


def build_server():
    return build_program("marlix_api_load_server")


def client(port, rate, seconds, start, results):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    latencies, errors = [], 0
    period = 1.0 / rate
    count = int(rate * seconds)
    for i in range(count):
        due = start + i * period
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        # Measured from when the request was due, so a stalled server cannot hide its queue.
        sent = max(due, time.monotonic())
        try:
            conn.request("GET", PATHS[i % 2])
            reply = conn.getresponse()
            reply.read()
            if reply.status != 200:
                errors += 1
        except OSError:
            errors += 1
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        latencies.append(time.monotonic() - sent)
    results.put((latencies, errors))


def signer(port, seconds, start, results):
    body = json.dumps({"email": "bench@example.com", "password": "bench-password"})
    times, failures = [], 0
    for i in range(int(seconds)):
        due = start + i
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        began = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", "/api/server/auth/offline-login", body=body,
                     headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        reply.read()
        failures += reply.status != 200
        times.append(time.monotonic() - began)
    results.put((times, failures))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def run(port, seconds, rate, processes, with_logins):
    results, logins = mp.Queue(), mp.Queue()
    start = time.monotonic() + 1.0
    workers = [mp.Process(target=client, args=(port, rate / processes, seconds, start, results))
               for _ in range(processes)]
    if with_logins:
        workers.append(mp.Process(target=signer, args=(port, seconds, start, logins)))
    for w in workers:
        w.start()
    latencies, errors = [], 0
    for _ in range(processes):
        got, failed = results.get(timeout=seconds + 120)
        latencies += got
        errors += failed
    login_times, login_failures = logins.get(timeout=seconds + 120) if with_logins else ([], 0)
    for w in workers:
        w.join()
    label = "with one sign-in per second" if with_logins else "alone"
    print(f"{label}: {len(latencies)} requests, {errors} errors; latency "
          f"p50 {1000 * percentile(latencies, 50):.2f} ms, "
          f"p99 {1000 * percentile(latencies, 99):.2f} ms, "
          f"max {1000 * max(latencies):.2f} ms")
    if with_logins:
        print(f"  sign-ins: {len(login_times)}, {login_failures} failed; "
              f"p50 {1000 * percentile(login_times, 50):.0f} ms, "
              f"max {1000 * max(login_times):.0f} ms")
    return percentile(latencies, 99), errors


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    rate = float(sys.argv[2]) if len(sys.argv) > 2 else 1000
    processes = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    server = subprocess.Popen([build_server(), "0"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[-1])
        p99, errors = run(port, seconds, rate, processes, False)
        run(port, seconds, rate, processes, True)
    finally:
        server.terminate()
        server.wait()
    ok = p99 < 0.005 and errors == 0
    print("target met (p99 < 5 ms alone)" if ok else "TARGET MISSED (p99 < 5 ms alone)")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
