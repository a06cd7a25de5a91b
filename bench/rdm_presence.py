#!/usr/bin/env python3
"""Ten-minute run of the two RDM presence figures, side by side.

usage: rdm_presence.py [--demo-build DIR] [--only olad|demo] BUILD_DIR [SECONDS=600]
                       [RESETS=20] [PORT=a free one]
BUILD_DIR holds the peer tests (a build with tests on); the demo server comes from the
--demo-build folder when given (a Release build, for figures), else from BUILD_DIR.

1. olad's six dummy responders behind its Art-Net node, watched through the live-data document
   for SECONDS (the peer test RdmPresenceOlaPeerTest with MX_RDM_PRESENCE_SECONDS; needs root
   for the network namespaces, olad runs unprivileged): connection transitions per hour.
2. The demo server: RESETS rounds of a wait of a random moment of the first 30 s of a
   discovery (the start's in the first round, a reset's after), a reset, then the network/live
   view until it lists every online node and RDM child (at most the 60 s discovery window):
   the children back after each measured reset and how long they took.

Needs a python3 with the websockets module (Debian's /usr/bin/python3 has it). Prints one JSON
summary. Not part of CI."""

import argparse
import asyncio
import glob
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import websockets

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "demo", "program", "tests", "peer"))
import live_view  # noqa: E402  (the peer test's scene reader and counts)


def run_olad_part(build, seconds, out):
    binary = os.path.join(build, "server", "api", "mx_api_peer_tests")
    env = dict(os.environ, MX_RDM_PRESENCE_SECONDS=str(seconds))
    started = time.monotonic()
    result = subprocess.run(
        [binary, "--gtest_filter=RdmPresenceOlaPeerTest.*"], env=env, capture_output=True,
        text=True, timeout=seconds + 600)
    text = result.stdout + result.stderr
    watched = re.search(r"rdm-presence seconds=(\d+) transitions=(\d+)", text)
    gone = re.search(r"gone after (\d+) ms \(limit (\d+) ms\)", text)
    out["olad"] = {
        "exitCode": result.returncode,
        "passed": "[  PASSED  ] 1 test" in text,
        "seconds": int(watched.group(1)) if watched else None,
        "transitions": int(watched.group(2)) if watched else None,
        "transitionsPerHour": round(int(watched.group(2)) * 3600 / int(watched.group(1)), 2)
        if watched else None,
        "removedGoneAfterMs": int(gone.group(1)) if gone else None,
        "timeoutMs": int(gone.group(2)) if gone else None,
        "wallSeconds": round(time.monotonic() - started),
        "tail": text[-600:] if not watched else "",
    }


def post(port, path, body=b"{}"):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def state(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/api/server/state" % port, timeout=10) as r:
        return json.loads(r.read()).get("state", "")


def reset_and_wait(port):
    status, body = post(port, "/api/server/reset")
    if status != 202:
        raise RuntimeError("reset answered %d %s" % (status, body))
    end = time.monotonic() + 60
    while time.monotonic() < end:
        if state(port) == "running":
            return
        time.sleep(0.05)
    raise RuntimeError("the demo did not run again after a reset")


def demo_output(console, root):
    """The console's text, then the log files': the console shows warnings only."""
    text = open(console, errors="replace").read()
    for name in sorted(glob.glob(os.path.join(root, "logs", "*.log"))):
        text += open(name, errors="replace").read()
    return text


def run_demo_part(build, resets, port, out):
    program = os.path.join(build, "app", "demo", "marlix-demo-server")
    scene_file = os.path.join(os.path.dirname(program), "venue.json")
    with open(scene_file) as file:
        scene = json.load(file)
    nodes, children, _ = live_view.scene_uids(scene)
    folder = tempfile.mkdtemp(prefix="marlix-demo-resets-")
    log_path = os.path.join(folder, "output.txt")
    demo_root = os.path.join(folder, "demo-root")
    env = dict(os.environ, MARLIX_WRITABLE_ROOT=os.path.join(folder, "server-root"))
    with open(log_path, "w") as log:
        process = subprocess.Popen(
            [program, "--listen-ip", "127.0.0.1", "--listen-port", str(port), "--config",
             os.path.join(os.path.dirname(program), "marlix-demo.json"), "--writable-root",
             demo_root],
            stdout=log, stderr=subprocess.STDOUT, env=env)
    rounds = []
    try:
        started = time.monotonic()
        while "Client available" not in demo_output(log_path, demo_root):
            if process.poll() is not None or time.monotonic() - started > 120:
                out["demo"] = {"error": "the demo server did not start", "log": log_path}
                return
            time.sleep(0.2)
        status, body = post(port, "/api/server/session/user", b'{"guest":true}')
        if status != 200:
            out["demo"] = {"error": "guest sign-in answered %d %s" % (status, body)}
            return
        for number in range(1, resets + 1):
            # The first round's discovery is the one the start began.
            if number > 1:
                reset_and_wait(port)
            moment = random.uniform(0, 30)
            time.sleep(moment)
            reset_and_wait(port)
            measured = time.monotonic()
            counts, complete = asyncio.run(
                live_view.watch("ws://127.0.0.1:%d/ws" % port, scene, 60, []))
            rounds.append({"round": number, "resetAtS": round(moment, 1),
                           "children": counts["children"], "nodes": counts["nodes"],
                           "complete": complete, "firstPush": {"nodes": counts.get("firstNodes"),
                                                          "children": counts.get("firstChildren")},
                           "backAfterMs": round((time.monotonic() - measured) * 1000)})
            print(json.dumps(rounds[-1]), flush=True)
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
    out["demo"] = {
        "resets": len(rounds),
        "allChildrenBack": sum(1 for r in rounds if r["complete"]),
        "childrenEach": [r["children"] for r in rounds],
        "expectedChildren": len(children),
        "expectedNodes": len(nodes),
        "slowestBackMs": max((r["backAfterMs"] for r in rounds), default=None),
        "rounds": rounds,
        "log": log_path,
    }


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description="RDM presence figures (not part of CI)")
    parser.add_argument("--demo-build", help="build folder of the demo server")
    parser.add_argument("--only", choices=("olad", "demo"), help="run one part alone")
    parser.add_argument("build")
    parser.add_argument("seconds", type=int, nargs="?", default=600)
    parser.add_argument("resets", type=int, nargs="?", default=20)
    parser.add_argument("port", type=int, nargs="?", default=0)
    args = parser.parse_args()
    out = {}
    olad = None
    if args.only != "demo":
        olad = threading.Thread(target=run_olad_part, args=(args.build, args.seconds, out))
        olad.start()
    if args.only != "olad":
        run_demo_part(args.demo_build or args.build, args.resets, args.port or free_port(), out)
    if olad is not None:
        olad.join()
    print(json.dumps(out, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
