#!/usr/bin/env python3
"""Hostile and broken input against marlix-server, in network namespaces (run as root; not
part of the test run).

    bench/flood.py [--server PATH] [--prefix NAME] [--count N] [--persist S] [--real]
                   [KIND...]

Without --server it builds marlix-server in build/bench (Release) and runs that.

Starts marlix-server in namespace PREFIX-srv (its own writable root, a guest session and an
active rig, as a user would), joined by a veth pair to PREFIX-atk, and sends each KIND of
flood from PREFIX-atk (forged source addresses through a raw socket). Before and after every
kind it prints:

    rss_mib        the server's resident memory (the peak while the flood ran)
    live_devices   rows of the network/live document (devices + disconnected) and its bytes
    store_devices  live rows of the store's devices table
    log_lines_s    log lines a second while the flood ran: all, and the busiest kind
    capture_bytes  bytes of the packet captures in the logs folder
    sent_per_recv  bytes the server sent per byte it received on the veth, while flooding

KINDS (all when none is named):
    pollreply   50,000 ArtPollReplies from 10,000 forged sources, RDM-capable
    toddata     one node's ArtTodData announcing 10,000 UIDs, 200 a datagram, twice
    llrp-reply  well-formed LLRP probe replies for 10,000 UIDs
    llrp-lies   LLRP datagrams whose PDU lengths lie
    artnet-bad  unknown OpCodes, truncated ArtRdm, lying ArtTodData lengths
    sacn-bad    sACN datagrams of unknown vectors
    idle-tcp    1,024 idle TCP connections, then the time GET /api/server/state takes
    slow-ws     200 WebSocket sessions on network/live that never read

--persist S repeats each datagram flood for S seconds, so that forged sources are heard
across the span after which a node counts as real. --real then lets the time-outs pass and
has one more node answer from a fresh address for 20 s; "real" says whether network/live
shows it (a table the flood filled must have made room for it).

Goals: RSS under 100 MiB and devices at the model's capacity through every flood,
under 20 log lines a second per kind, no more bytes out than in. Exits 1 when one is missed.
"""

import argparse
import collections
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER_IP = "10.88.0.1"
ATTACKER_IP = "10.88.0.2"
WS_PYTHON = sys.executable
DEVICE_CAPACITY = 256 + 1  # the unified model's devices and the controller's own row

# The client that runs inside the server's namespace: one network/live document's figures.
LIVE_CLIENT = r"""
import asyncio, json, sys, websockets
async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None,
                                  open_timeout=20) as ws:
        await ws.send(json.dumps({"type": "request", "op": "network/live", "id": "q"}))
        while True:
            message = await asyncio.wait_for(ws.recv(), 20)
            envelope = json.loads(message)
            if envelope.get("id") != "q":
                continue
            data = (envelope.get("payload") or {}).get("data") or {}
            needle = sys.argv[2] if len(sys.argv) > 2 else ""
            print(json.dumps({"devices": len(data.get("devices", [])),
                              "found": bool(needle) and needle in message,
                              "disconnected": len(data.get("disconnected", [])),
                              "bytes": len(message)}))
            return
asyncio.run(main(int(sys.argv[1])))
"""

# Sessions that subscribe to network/live and never read again.
SLOW_CLIENT = r"""
import socket, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
socks = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk: break
        head += chunk
    text = b'{"type":"subscribe","op":"network/live","id":"s"}'
    mask = b"\x01\x02\x03\x04"
    s.sendall(bytes([0x81, 0x80 | len(text)]) + mask +
              bytes(b ^ mask[i % 4] for i, b in enumerate(text)))
    socks.append(s)
time.sleep(seconds)
open_count = 0
for s in socks:
    try:
        s.setblocking(False)
        s.send(b"")
        open_count += 1
    except OSError:
        pass
print(open_count)
"""

# Idle TCP connections, then one request timed.
IDLE_CLIENT = r"""
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
idle = []
for i in range(count):
    try:
        idle.append(socket.create_connection(("127.0.0.1", port), timeout=2))
    except OSError:
        break
time.sleep(1)
start = time.monotonic()
answered = -1.0
try:
    s = socket.create_connection(("127.0.0.1", port), timeout=15)
    s.settimeout(15)
    s.sendall(b"GET /api/server/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    if s.recv(1):
        answered = time.monotonic() - start
except OSError:
    pass
print(len(idle), answered)
"""


def run(argv, check=True, **kwargs):
    return subprocess.run(argv, check=check, text=True, capture_output=True, **kwargs)


def in_ns(ns, argv, **kwargs):
    return run(["ip", "netns", "exec", ns] + argv, **kwargs)


def python_with_websockets():
    """This interpreter when it has python3-websockets, else Debian's."""
    if run([sys.executable, "-c", "import websockets"], check=False).returncode == 0:
        return sys.executable
    return "/usr/bin/python3"


class Testbed:
    def __init__(self, prefix):
        self.srv, self.atk = f"{prefix}-srv", f"{prefix}-atk"
        self.veth_srv, self.veth_atk = f"{prefix}-s", f"{prefix}-a"

    def __enter__(self):
        self.__exit__()
        for ns in (self.srv, self.atk):
            run(["ip", "netns", "add", ns])
            in_ns(ns, ["ip", "link", "set", "lo", "up"])
        run(["ip", "link", "add", self.veth_srv, "netns", self.srv, "type", "veth", "peer",
             "name", self.veth_atk, "netns", self.atk])
        # One /16: every forged source is on the link, so the server's answers leave by it.
        for ns, dev, ip in ((self.srv, self.veth_srv, SERVER_IP),
                            (self.atk, self.veth_atk, ATTACKER_IP)):
            in_ns(ns, ["ip", "addr", "add", f"{ip}/16", "brd", "+", "dev", dev])
            in_ns(ns, ["ip", "link", "set", dev, "up"])
            in_ns(ns, ["sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"])
        return self

    def __exit__(self, *exc):
        for ns in (self.srv, self.atk):
            run(["ip", "netns", "del", ns], check=False)

    def veth_bytes(self):
        base = f"/sys/class/net/{self.veth_srv}/statistics/"
        out = in_ns(self.srv, ["cat", base + "rx_bytes", base + "tx_bytes"]).stdout.split()
        return int(out[0]), int(out[1])


class Server:
    def __init__(self, bed, program, root, port):
        self.bed, self.root, self.port = bed, root, port
        config = os.path.join(root, "marlix.json")
        with open(config, "w") as f:
            json.dump({"server": {"console_log": False}}, f)
        env = dict(os.environ, MARLIX_WRITABLE_ROOT=root)
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", bed.srv, program, "--config", config, "--listen-port",
             str(port), "--sessionId", "flood", "--no-sentry"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pid(self):
        # The program itself, not `ip netns exec` (which execs it, so the pid is the same).
        return self.process.pid

    def curl(self, method, path, body=None):
        argv = ["curl", "-s", "--max-time", "10", "-X", method, "-w", "\n%{http_code}"]
        if body is not None:
            argv += ["-H", "Content-Type: application/json", "--data", json.dumps(body)]
        out = in_ns(self.bed.srv, argv + [f"http://127.0.0.1:{self.port}{path}"],
                    check=False).stdout
        text, _, status = out.rpartition("\n")
        return int(status or 0), text

    def wait_serving(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise SystemExit("marlix-server ended during start-up")
            if self.curl("GET", "/")[0] == 302:
                return
            time.sleep(0.5)
        raise SystemExit("marlix-server did not answer in time")

    def open_runtime(self):
        status, body = self.curl("POST", "/api/server/session/user", {"guest": True})
        assert status == 200, body
        status, body = self.curl("POST", "/api/rigs",
                                 {"name": "Flood", "scopeMode": "all", "selectedUniverses": [1]})
        assert status < 300, body
        rig = json.loads(body)["id"]
        status, body = self.curl("POST", "/api/rig/runtime", {"mode": "active", "rigId": rig})
        assert status == 200, body

    def rss_mib(self):
        try:
            with open(f"/proc/{self.pid()}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024
        except OSError:
            pass
        return float("nan")

    def live(self, needle=""):
        out = in_ns(self.bed.srv, [WS_PYTHON, "-c", LIVE_CLIENT, str(self.port), needle],
                    check=False, timeout=60)
        try:
            return json.loads(out.stdout.strip().splitlines()[-1])
        except (IndexError, ValueError):
            return {"devices": -1, "disconnected": -1, "bytes": -1, "found": False}

    def store_devices(self):
        path = os.path.join(self.root, "data", "keldra.db")
        try:
            db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
            count = db.execute("SELECT count(*) FROM devices WHERE deleted = 0").fetchone()[0]
            db.close()
            return count
        except sqlite3.Error:
            return -1

    def log_lines(self):
        lines = []
        logs = os.path.join(self.root, "logs")
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            if name.startswith("marlix-server-") and name.endswith(".log"):
                with open(os.path.join(logs, name), errors="replace") as f:
                    lines.extend(f.readlines())
        return lines

    def capture_bytes(self):
        total = 0
        for folder, _, files in os.walk(os.path.join(self.root, "logs")):
            total += sum(os.path.getsize(os.path.join(folder, n)) for n in files
                         if n.endswith(".pcap"))
        return total

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()


def kind_of(line):
    """A log record's kind: where it was written and its message with numbers, addresses and
    UIDs taken out."""
    try:
        record = json.loads(line)
        message = f"{record.get('fn', '')} {record.get('message', '')}"
    except ValueError:
        message = line
    return re.sub(r"\b[0-9a-fA-F]{4}:[0-9a-fA-F]{1,8}\b|\d+(?:[.:]\d+)*", "#", message)[:100]


# --- packets -------------------------------------------------------------------------------

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    return ~(total + (total >> 16)) & 0xFFFF


def ip_udp(source, destination, sport, dport, payload):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), random.getrandbits(16), 0, 64,
                         17, 0, socket.inet_aton(source), socket.inet_aton(destination))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + udp


def forged(n):
    """The n-th forged source address, inside the link's /16, never ours."""
    return f"10.88.{1 + n // 250}.{1 + n % 250}"


def art_poll_reply(ip, name, rdm=True):
    packet = bytearray(239)
    packet[0:8] = b"Art-Net\0"
    struct.pack_into("<H", packet, 8, 0x2100)
    packet[10:14] = socket.inet_aton(ip)
    struct.pack_into("<H", packet, 14, 6454)
    packet[23] = 0x02 if rdm else 0  # Status1: RDM capable
    packet[26:26 + len(name)] = name.encode()[:17]
    packet[44:44 + len(name)] = name.encode()[:63]
    struct.pack_into(">H", packet, 172, 1)  # NumPorts
    packet[174] = 0x80  # port 1 outputs DMX
    packet[190] = 0x01  # SwOut
    return bytes(packet)


def art_tod_data(uids, total, block):
    packet = bytearray(28 + 6 * len(uids))
    packet[0:8] = b"Art-Net\0"
    struct.pack_into("<H", packet, 8, 0x8100)
    packet[11] = 14
    packet[12] = 1  # RdmVer
    packet[13] = 1  # Port
    packet[20] = 1  # BindIndex
    struct.pack_into(">H", packet, 24, total)
    packet[26] = block
    packet[27] = len(uids)
    for i, uid in enumerate(uids):
        struct.pack_into(">HI", packet, 28 + 6 * i, 0x7A70, uid)
    return bytes(packet)


def llrp(vector, inner_vector, body, lie=False):
    cid = os.urandom(16)
    inner = bytes([0xF0, 0, 0]) + bytes([inner_vector]) + body
    llrp_pdu_body = struct.pack("!I", vector) + bytes(16) + struct.pack("!I", 0) + inner
    total = 16 + 3 + 4 + 16 + 3 + len(llrp_pdu_body)
    packet = bytearray(struct.pack("!HH", 0x0010, 0x0000) + b"ASC-E1.17\0\0\0")
    packet += bytes(3) + struct.pack("!I", 0x0000000A) + cid
    packet += bytes(3) + llrp_pdu_body
    def length(offset, value):
        packet[offset:offset + 3] = bytes([0xF0 | (value >> 16), (value >> 8) & 0xFF, value & 0xFF])
    length(16, total - 16)
    length(39, total - 39 if not lie else random.randrange(0, 0xFFFFF))
    length(66, total - 66 if not lie else random.randrange(0, 0xFFFFF))
    return bytes(packet)


def llrp_probe_reply(uid, lie=False):
    body = struct.pack(">HI", 0x7A70, uid) + os.urandom(6) + bytes([2])
    return llrp(2, 1, body, lie)


class Sender:
    """Datagrams from forged sources, sent from the attacker's namespace."""

    def __init__(self, bed):
        self.bed = bed
        self.batch = []

    def add(self, source, port, payload, sport=None):
        self.batch.append((source, port, sport or port, payload))

    def send(self, rate=20000):
        script = ("import socket,sys,pickle,time\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_RAW,socket.IPPROTO_RAW)\n"
                  "batch=pickle.load(sys.stdin.buffer)\nrate=float(sys.argv[1])\n"
                  "start=time.monotonic()\n"
                  "for i,(d) in enumerate(batch):\n"
                  "  s.sendto(d,(sys.argv[2],0))\n"
                  "  ahead=i/rate-(time.monotonic()-start)\n"
                  "  if ahead>0.01: time.sleep(ahead)\n")
        import pickle
        frames = [ip_udp(src, SERVER_IP, sport, port, payload)
                  for src, port, sport, payload in self.batch]
        subprocess.run(["ip", "netns", "exec", self.bed.atk, sys.executable, "-c", script,
                        str(rate), SERVER_IP], input=pickle.dumps(frames), check=True)
        self.batch = []


def flood_pollreply(sender, count):
    for i in range(50_000 * count // 10_000):
        source = forged(i % count)
        sender.add(source, 6454, art_poll_reply(source, f"Forged {i % count}"))


def flood_toddata(sender, count):
    node = forged(count + 1)
    sender.add(node, 6454, art_poll_reply(node, "TOD node"))
    for _ in range(2):
        uids = list(range(1, count + 1))
        for block, start in enumerate(range(0, count, 200)):
            sender.add(node, 6454, art_tod_data(uids[start:start + 200], count, block % 256))


def flood_llrp_reply(sender, count):
    for i in range(count):
        sender.add(forged(i), 5569, llrp_probe_reply(i + 1))


def flood_llrp_lies(sender, count):
    for i in range(count):
        sender.add(forged(i), 5569, llrp_probe_reply(i + 1, lie=True))


def flood_artnet_bad(sender, count):
    for i in range(count):
        source = forged(i)
        unknown = b"Art-Net\0" + struct.pack("<H", 0x1234) + bytes(10)
        rdm = b"Art-Net\0" + struct.pack("<H", 0x8300) + bytes(14)
        tod = bytearray(art_tod_data([1, 2, 3], 3, 0))
        tod[27] = 200  # UidCount lies
        for payload in (unknown, rdm, bytes(tod)):
            sender.add(source, 6454, payload)


def flood_sacn_bad(sender, count):
    for i in range(count * 3):
        payload = struct.pack("!HH", 0x0010, 0) + b"ASC-E1.17\0\0\0" + bytes(3) + os.urandom(100)
        sender.add(forged(i % count), 5568, payload)


UDP_KINDS = {
    "pollreply": flood_pollreply,
    "toddata": flood_toddata,
    "llrp-reply": flood_llrp_reply,
    "llrp-lies": flood_llrp_lies,
    "artnet-bad": flood_artnet_bad,
    "sacn-bad": flood_sacn_bad,
}
ALL_KINDS = list(UDP_KINDS) + ["idle-tcp", "slow-ws"]


# Longer than the 16 s after which a node that keeps answering counts as real.
REAL_NODE_SECONDS = 20
REAL_NODES = iter(range(250))


def real_node(bed, server, seconds):
    """One more node, from an address no flood uses, answering once a second; then whether the
    live document shows it."""
    n = next(REAL_NODES)
    source, name = f"10.88.250.{1 + n}", f"Real node {n}"
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sender = Sender(bed)
        sender.add(source, 6454, art_poll_reply(source, name, rdm=False))
        sender.send()
        time.sleep(1.0)
    time.sleep(3)  # the view's next refresh
    return server.live(name).get("found", False)


def figures(server):
    live = server.live()
    return {"rss_mib": round(server.rss_mib(), 1),
            "live_devices": live["devices"] + live["disconnected"], "live_bytes": live["bytes"],
            "store_devices": server.store_devices(), "capture_bytes": server.capture_bytes()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", help="the program to run (default: the Release build in "
                        "build/bench, built first)")
    parser.add_argument("--prefix", default="mxflood")
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--settle", type=float, default=20.0,
                        help="seconds after a flood before the figures are taken")
    parser.add_argument("--persist", type=float, default=0.0,
                        help="seconds to keep each datagram flood going (default: one pass)")
    parser.add_argument("--real", action="store_true",
                        help="after each flood and its time-outs, check that a new node is taken")
    parser.add_argument("kinds", nargs="*", default=ALL_KINDS)
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: the flood needs network namespaces and raw sockets")
    for kind in args.kinds:
        if kind not in ALL_KINDS:
            raise SystemExit(f"unknown kind {kind}; kinds: {' '.join(ALL_KINDS)}")
    global WS_PYTHON
    WS_PYTHON = python_with_websockets()
    if args.server is None:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from bench_build import BUILD, build_program
        build_program("marlix-server")
        args.server = os.path.join(BUILD, "app", "server", "marlix-server")
    port = random.randrange(20000, 40000)
    root = tempfile.mkdtemp(prefix="marlix-flood-")
    failures = []
    with Testbed(args.prefix) as bed:
        server = Server(bed, args.server, root, port)
        try:
            server.wait_serving()
            server.open_runtime()
            time.sleep(3)
            before = figures(server)
            print(f"{'kind':<11} {'phase':<6} {'rss_mib':>8} {'live':>6} {'live_bytes':>11} "
                  f"{'store':>6} {'capture':>10} {'lines/s':>8} {'kind/s':>7} {'out/in':>7}")
            def show(kind, phase, f, lines="", busiest="", ratio=""):
                print(f"{kind:<11} {phase:<6} {f['rss_mib']:>8} {f['live_devices']:>6} "
                      f"{f['live_bytes']:>11} {f['store_devices']:>6} {f['capture_bytes']:>10} "
                      f"{lines:>8} {busiest:>7} {ratio:>7}", flush=True)
            show("-", "start", before)
            for kind in args.kinds:
                lines_before = len(server.log_lines())
                rx0, tx0 = bed.veth_bytes()
                start = time.monotonic()
                peak = [server.rss_mib()]
                extra = ""
                if kind in UDP_KINDS:
                    sender = Sender(bed)
                    while True:
                        round_start = time.monotonic()
                        UDP_KINDS[kind](sender, args.count)
                        sender.send()
                        peak.append(server.rss_mib())
                        if time.monotonic() - start >= args.persist:
                            break
                        time.sleep(max(0.0, 1.0 - (time.monotonic() - round_start)))
                elif kind == "idle-tcp":
                    out = in_ns(bed.srv, [sys.executable, "-c", IDLE_CLIENT, str(port), "1024"],
                                check=False, timeout=120).stdout.split()
                    extra = f"  (idle connections {out[0]}, GET answered after {out[1]} s)"
                    if len(out) < 2 or not 0 <= float(out[1]) <= 1.0:
                        failures.append(f"{kind}: GET /api/server/state not answered within 1 s")
                elif kind == "slow-ws":
                    proc = subprocess.Popen(
                        ["ip", "netns", "exec", bed.srv, sys.executable, "-c", SLOW_CLIENT,
                         str(port), "200", "30"], stdout=subprocess.PIPE, text=True)
                    while proc.poll() is None:
                        peak.append(server.rss_mib())
                        time.sleep(0.5)
                    extra = f"  (sessions still open after 30 s: {proc.stdout.read().strip()})"
                settle_end = time.monotonic() + args.settle
                while time.monotonic() < settle_end:
                    peak.append(server.rss_mib())
                    time.sleep(0.5)
                elapsed = time.monotonic() - start
                rx1, tx1 = bed.veth_bytes()
                after = figures(server)
                after["rss_mib"] = round(max(p for p in peak + [after["rss_mib"]] if p == p), 1)
                new_lines = server.log_lines()[lines_before:]
                kinds = collections.Counter(kind_of(line) for line in new_lines)
                busiest = kinds.most_common(1)[0] if kinds else ("", 0)
                lines_s = round(len(new_lines) / elapsed, 1)
                busiest_s = round(busiest[1] / elapsed, 1)
                received, sent = rx1 - rx0, tx1 - tx0
                ratio = round(sent / received, 2) if received else 0.0
                show(kind, "after", after, lines_s, busiest_s, ratio)
                if extra:
                    print(extra)
                if busiest[1]:
                    print(f"  busiest log kind: {busiest[0]!r}")
                if after["rss_mib"] >= 100:
                    failures.append(f"{kind}: RSS {after['rss_mib']} MiB")
                if after["live_devices"] > DEVICE_CAPACITY:
                    failures.append(f"{kind}: {after['live_devices']} devices in network/live")
                if after["store_devices"] > DEVICE_CAPACITY:
                    failures.append(f"{kind}: {after['store_devices']} devices in the store")
                if busiest_s >= 20:
                    failures.append(f"{kind}: {busiest_s} log lines a second of one kind")
                if kind in UDP_KINDS and ratio > 1.0:
                    failures.append(f"{kind}: {ratio} bytes out per byte in")
                if args.real and kind in UDP_KINDS and server.process.poll() is None:
                    real = real_node(bed, server, REAL_NODE_SECONDS)
                    print(f"  real node after the flood: {'taken' if real else 'NOT taken'}")
                    if not real:
                        failures.append(f"{kind}: a real node was not taken after the flood")
                if server.process.poll() is not None:
                    failures.append(f"{kind}: the server ended")
                    break
        finally:
            server.stop()
            shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print("MISSED " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
