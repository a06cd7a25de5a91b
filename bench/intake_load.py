#!/usr/bin/env python3
"""DMX intake cost: the whole marlix-server process against a bare poll + recvmmsg loop (the
floor) and olad on the same stream, in network namespaces (run as root).

    bench/intake_load.py [--kinds sacn,artdmx] [--rates 10000,50000,150000] [--universes 64]
                         [--seconds 20] [--receivers floor,marlix,olad] [--capture on,off]
                         [--server build/bench/app/server/marlix-server] [--cpus 4-7]

A sender namespace streams 512-slot frames round-robin over the universes (sACN to the
universes' multicast groups on 5568, ArtDmx to the receiver's address on 6454) at the rate
asked, through a veth pair, into the receiver namespace. Each receiver runs alone in that
namespace, pinned to --cpus; after a 3 s warm-up the window of --seconds is measured:

  CPU s / Mpkt   the receiver's user + system CPU time per million packets sent
  per Mpkt taken in  the same per million packets the kernel did not drop (kernel loss
                 subtracted): the fairer figure when a loaded machine overflows the buffer
  user s / Mpkt  its user-space part alone: the receiver's own work per packet, which the
                 kernel's receive path (charged to whichever process it runs beside) and the
                 batch sizes a busy machine gives leave out
  kernel loss    the namespace's UDP RcvbufErrors (datagrams the socket buffer had no room for)
  inside loss    packets the kernel gave the socket that did not reach the DMX monitor
                 (marlix: the monitor's packetCount of every universe over the whole run)
  RSS            the receiver's resident set at the end of the window
  universes      universes the monitor shows with frames (marlix)

marlix-server opens a Rig whose universes are the stream's: the monitor watches them (Art-Net
and sACN both) for their history, so no browser is needed. "capture on" runs inside the
capture's 900 s window; "capture off" caps the capture file at 1 MiB, after which every
datagram passes the capture as it does once the window has run out. olad's Art-Net device has
4 input ports: only 4 universes are patched there (the others still reach its socket).

The floor and sender are small C programs compiled here with cc -O2. Prints one table.
Targets (at 150k/s): marlix <= 1.5x the floor's CPU per packet, in and out of the capture
window, losing no more than the floor; every universe shown by the monitor.

--rounds N repeats every measurement N times, the receivers taking turns within a round, and
ends with each marlix row's ratio to the floor of its own round (median and worst). The floor
itself moves by 10 % and more between runs on a shared machine, so a ratio is only as good as
the floor measured next to it."""

import argparse
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFIX = "i99"  # namespaces and veth names of this bench
HOST_NS, SEND_NS = PREFIX + "rx", PREFIX + "tx"
HOST_IP, SEND_IP = "10.99.0.1", "10.99.0.2"
HTTP_PORT = 3399

SENDER_C = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
/* sender KIND(sacn|artdmx) RATE UNIVERSES SECONDS DEST IFADDR: paced with sendmmsg. */
#define BATCH 64
static unsigned char packets[1024][640];
static int lengths[1024];
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
int main(int argc, char** argv) {
  int sacn = strcmp(argv[1], "sacn") == 0; double rate = atof(argv[2]); int universes = atoi(argv[3]);
  double seconds = atof(argv[4]); const char* dest = argv[5]; const char* ifaddr = argv[6];
  int fd = socket(AF_INET, SOCK_DGRAM, 0); int one = 1; setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  struct in_addr out; inet_aton(ifaddr, &out); setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  int ttl = 4; setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  int big = 8 << 20; setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  static struct sockaddr_in targets[1024];
  for (int u = 1; u <= universes; ++u) {
    unsigned char* p = packets[u - 1]; memset(p, 0, 640);
    struct sockaddr_in* t = &targets[u - 1]; t->sin_family = AF_INET;
    if (sacn) {
      static const unsigned char id[12] = {'A','S','C','-','E','1','.','1','7',0,0,0};
      p[1] = 0x10; memcpy(p + 4, id, 12);
      int len = 638; p[16] = 0x70 | ((len - 16) >> 8); p[17] = (len - 16) & 0xff; p[21] = 4;
      for (int i = 0; i < 16; ++i) p[22 + i] = 0x99;
      p[38] = 0x70 | ((len - 38) >> 8); p[39] = (len - 38) & 0xff; p[43] = 2;
      strcpy((char*)p + 44, "intake bench"); p[108] = 100; p[113] = u >> 8; p[114] = u & 0xff;
      p[115] = 0x70 | ((len - 115) >> 8); p[116] = (len - 115) & 0xff; p[117] = 2; p[118] = 0xa1;
      p[122] = 1; p[123] = 513 >> 8; p[124] = 513 & 0xff;
      lengths[u - 1] = len; t->sin_port = htons(5568);
      t->sin_addr.s_addr = htonl(0xEFFF0000u + u);
    } else {
      memcpy(p, "Art-Net", 8); p[9] = 0x50; p[11] = 14; p[14] = u & 0xff; p[15] = (u >> 8) & 0x7f;
      p[16] = 2; p[17] = 0; lengths[u - 1] = 18 + 512; t->sin_port = htons(6454);
      inet_aton(dest, &t->sin_addr);
    }
  }
  struct mmsghdr msgs[BATCH]; struct iovec iov[BATCH]; unsigned seq[1024] = {0}, artSeq[1024] = {0};
  long sent = 0; double start = now(), end = start + seconds; int next = 0;
  while (now() < end) {
    long due = (long)((now() - start) * rate);
    while (sent < due) {
      int n = due - sent > BATCH ? BATCH : (int)(due - sent);
      for (int i = 0; i < n; ++i) {
        int u = next; next = (next + 1) % universes; unsigned char* p = packets[u];
        seq[u] = (seq[u] + 1) & 0xff;
        if (sacn) { p[111] = seq[u]; p[126 + (seq[u] % 512)] = seq[u]; }
        else { artSeq[u] = artSeq[u] % 255 + 1; p[12] = artSeq[u]; /* 1-255: 0 means "not counted" */ p[18 + (seq[u] % 512)] = seq[u]; }
        iov[i].iov_base = p; iov[i].iov_len = lengths[u];
        memset(&msgs[i], 0, sizeof msgs[i]); msgs[i].msg_hdr.msg_iov = &iov[i]; msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &targets[u]; msgs[i].msg_hdr.msg_namelen = sizeof targets[u];
      }
      int done = sendmmsg(fd, msgs, n, 0); if (done > 0) sent += done; else break;
    }
    struct timespec pause = {0, 200000}; nanosleep(&pause, 0);
  }
  printf("%ld\n", sent); return 0;
}
"""

FLOOR_C = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
/* floor PORT UNIVERSES IFADDR: joins 239.255.0.1..N (20 groups a socket), polls, recvmmsg. */
static volatile int stop = 0; static void done(int s) { (void)s; stop = 1; }
int main(int argc, char** argv) {
  int port = atoi(argv[1]); int universes = atoi(argv[2]); struct in_addr ifaddr; inet_aton(argv[3], &ifaddr);
  signal(SIGTERM, done); signal(SIGINT, done);
  int count = port == 5568 ? (universes + 19) / 20 : 1; struct pollfd fds[64];
  for (int s = 0; s < count; ++s) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0); int one = 1, zero = 0, big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    struct sockaddr_in local = {0}; local.sin_family = AF_INET; local.sin_port = htons(port);
    if (bind(fd, (struct sockaddr*)&local, sizeof local) != 0) { perror("bind"); return 1; }
    if (port == 5568) for (int u = s * 20 + 1; u <= universes && u <= (s + 1) * 20; ++u) {
      struct ip_mreq m; m.imr_multiaddr.s_addr = htonl(0xEFFF0000u + u); m.imr_interface = ifaddr;
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) perror("join");
    }
    fds[s].fd = fd; fds[s].events = POLLIN;
  }
  enum { B = 32 }; static char buf[B][2048]; struct mmsghdr msgs[B]; struct iovec iov[B]; long got = 0;
  while (!stop) {
    if (poll(fds, count, 200) <= 0) continue;
    for (int s = 0; s < count; ++s) {
      if (!fds[s].revents) continue;
      for (;;) {
        for (int i = 0; i < B; ++i) { iov[i].iov_base = buf[i]; iov[i].iov_len = sizeof buf[i];
          memset(&msgs[i], 0, sizeof msgs[i]); msgs[i].msg_hdr.msg_iov = &iov[i]; msgs[i].msg_hdr.msg_iovlen = 1; }
        int n = recvmmsg(fds[s].fd, msgs, B, MSG_DONTWAIT, 0);
        if (n <= 0) break; got += n; if (n < B) break;
      }
    }
  }
  fprintf(stderr, "%ld\n", got); return 0;
}
"""


def run(argv, check=True, **kw):
    return subprocess.run(argv, check=check, capture_output=True, text=True, **kw)


def netns(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


def setup_namespaces():
    teardown_namespaces()
    for ns in (HOST_NS, SEND_NS):
        run(["ip", "netns", "add", ns])
        run(netns(ns, ["ip", "link", "set", "lo", "up"]))
    run(["ip", "link", "add", PREFIX + "a", "type", "veth", "peer", "name", PREFIX + "b"])
    run(["ip", "link", "set", PREFIX + "a", "netns", HOST_NS])
    run(["ip", "link", "set", PREFIX + "b", "netns", SEND_NS])
    for ns, dev, ip in ((HOST_NS, PREFIX + "a", HOST_IP), (SEND_NS, PREFIX + "b", SEND_IP)):
        run(netns(ns, ["ip", "addr", "add", ip + "/24", "dev", dev]))
        run(netns(ns, ["ip", "link", "set", dev, "up", "multicast", "on"]))
        run(netns(ns, ["ip", "route", "add", "224.0.0.0/4", "dev", dev]))


def teardown_namespaces():
    for ns in (HOST_NS, SEND_NS):
        run(["ip", "netns", "del", ns], check=False)


def compile_c(source, name, folder):
    path = os.path.join(folder, name + ".c")
    with open(path, "w") as f:
        f.write(source)
    run(["cc", "-O2", "-o", os.path.join(folder, name), path])
    return os.path.join(folder, name)


def udp_counters():
    lines = run(netns(HOST_NS, ["cat", "/proc/net/snmp"])).stdout.splitlines()
    udp = [line.split()[1:] for line in lines if line.startswith("Udp:")]
    return dict(zip(udp[0], map(int, udp[1])))


def cpu_seconds(pid):
    """User and system CPU seconds of the process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def pid_in(ns_process, name):
    """The pid of the program under `ip netns exec` (and setpriv/env wrappers)."""
    for _ in range(100):
        out = run(["pgrep", "-f", "-n", name], check=False).stdout.split()
        for pid in out:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split()[1].strip("()").startswith(os.path.basename(name)[:15]):
                        return int(pid)
            except OSError:
                pass
        time.sleep(0.1)
    raise RuntimeError(f"{name} did not start")


class Marlix:
    def __init__(self, server, universes, capture, cpus, folder):
        self.root = os.path.join(folder, "marlix-root")
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        config = {"server": {"console_log": False, "logging": {"level": "warning"}}}
        if not capture:
            config["server"]["packet_capture"] = {"max_file_mib": 1}
        config_path = os.path.join(folder, "marlix.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        env = dict(os.environ, MARLIX_WRITABLE_ROOT=self.root)
        argv = ["taskset", "-c", cpus, server, "--config", config_path, "--listen-port",
                str(HTTP_PORT), "--sessionId", "intake-bench", "--no-sentry"]
        self.process = subprocess.Popen(netns(HOST_NS, argv), env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.pid = pid_in(self.process, server)
        self.universes = universes
        # The HTTP API is reached from the receiver namespace through a helper process. An API
        # route, since "/" leads to the client, which a build without it answers with 404.
        for _ in range(300):
            if self.call("GET", "/api/rigs") is not None:
                break
            time.sleep(0.1)
        self.call("POST", "/api/server/session/user", {"guest": True})
        rig = self.call("POST", "/api/rigs", {"name": "Intake", "scopeMode": "all",
                                              "selectedUniverses": list(range(1, universes + 1))})
        self.call("POST", "/api/rig/runtime", {"mode": "active", "rigId": rig["id"]})

    def call(self, method, path, body=None):
        script = ("import json,sys,urllib.request as u\n"
                  f"r=u.Request('http://127.0.0.1:{HTTP_PORT}{path}',"
                  "data=(sys.argv[1].encode() if sys.argv[1] else None),"
                  f"method='{method}',headers={{'Content-Type':'application/json'}})\n"
                  "try:\n print(u.urlopen(r,timeout=10).read().decode() or 'null')\n"
                  "except u.HTTPError as e:\n print(e.read().decode() or 'null')\n")
        result = run(netns(HOST_NS, ["/usr/bin/python3", "-c", script,
                                     json.dumps(body) if body is not None else ""]), check=False)
        if result.returncode != 0 or not result.stdout.strip():
            return None
        try:
            return json.loads(result.stdout)
        except json.JSONDecodeError:
            return result.stdout

    def monitor_counts(self, kind):
        """packetCount of every universe the monitor shows, from one WebSocket session."""
        word = "sacn" if kind == "sacn" else "artnet"
        script = r"""
import asyncio, json, sys, websockets
async def main(port, word, n):
    counts = {}
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=1 << 24) as ws:
        for u in range(1, n + 1):
            await ws.send(json.dumps({"type": "subscribe", "id": str(u),
                                      "op": f"network/dmx-universe/{word}/{u}"}))
        end = asyncio.get_event_loop().time() + 10
        while len(counts) < n and asyncio.get_event_loop().time() < end:
            try:
                frame = json.loads(await asyncio.wait_for(ws.recv(), 1))
            except asyncio.TimeoutError:
                continue
            op = frame.get("op", "")
            if frame.get("type") == "event" and op.startswith("network/dmx-universe/"):
                stats = frame["payload"].get("stats") or {}
                counts[op] = max(counts.get(op, 0), stats.get("packetCount", 0))
    print(json.dumps(counts))
asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3])))
"""
        result = run(netns(HOST_NS, ["/usr/bin/python3", "-c", script, str(HTTP_PORT), word,
                                     str(self.universes)]), check=False)
        try:
            return json.loads(result.stdout)
        except json.JSONDecodeError:
            return {}

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
        shutil.rmtree(self.root, ignore_errors=True)


class Floor:
    def __init__(self, program, kind, universes, cpus):
        port = "5568" if kind == "sacn" else "6454"
        self.process = subprocess.Popen(netns(HOST_NS, ["taskset", "-c", cpus, program, port,
                                                        str(universes), HOST_IP]),
                                        stderr=subprocess.PIPE, text=True)
        self.pid = pid_in(self.process, program)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Olad:
    def __init__(self, kind, universes, cpus, folder):
        self.dir = os.path.join(folder, "ola")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        for plugin in ("dummy", "espnet", "kinet", "opendmx", "osc", "pathport", "sandnet",
                       "shownet", "spi", "stageprofi", "usbdmx", "usbpro", "uartdmx", "ftdidmx",
                       "dmx4linux", "gpio", "karate", "milinst", "renard", "openpixelcontrol",
                       "nanoleaf"):
            self.write(f"ola-{plugin}.conf", "enabled = false\n")
        self.write("ola-artnet.conf", f"enabled = true\nip = {HOST_IP}\noutput_ports = 0\n"
                                      "use_loopback = false\nuse_limited_broadcast = false\n")
        self.write("ola-e131.conf", f"enabled = true\nip = {HOST_IP}\ninput_ports = {universes}\n"
                                    "output_ports = 0\nignore_preview = true\n")
        os.chown(self.dir, 65534, 65534)
        for name in os.listdir(self.dir):
            os.chown(os.path.join(self.dir, name), 65534, 65534)
        argv = ["taskset", "-c", cpus, "setpriv", "--reuid=65534", "--regid=65534",
                "--clear-groups", "env", "HOME=" + self.dir, "olad", "-c", self.dir,
                "--no-http", "--no-register-with-dns-sd", "-l", "1"]
        self.process = subprocess.Popen(netns(HOST_NS, argv), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.pid = pid_in(self.process, "olad")
        for _ in range(100):
            info = run(netns(HOST_NS, ["ola_dev_info"]), check=False).stdout
            if "E1.31" in info and "ArtNet" in info:
                break
            time.sleep(0.1)
        device = "2" if kind == "artdmx" else "3"  # artnet and e131 devices in plugin order
        devices = run(netns(HOST_NS, ["ola_dev_info"]), check=False).stdout
        for line in devices.splitlines():
            if line.startswith("Device ") and (("E1.31" if kind == "sacn" else "ArtNet") in line):
                device = line.split()[1].rstrip(":")
        ports = universes if kind == "sacn" else 4
        for port in range(ports):
            run(netns(HOST_NS, ["ola_patch", "-d", device, "-p", str(port), "-i", "-u",
                                str(port + 1)]), check=False)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def measure(receiver, sender, kind, rate, universes, seconds):
    warmup = 3.0
    udp_start = udp_counters()
    stream = subprocess.Popen(netns(SEND_NS, [sender, kind, str(rate), str(universes),
                                              str(seconds + warmup + 1), HOST_IP, SEND_IP]),
                              stdout=subprocess.PIPE, text=True)
    time.sleep(warmup)
    cpu0, udp0, t0 = cpu_seconds(receiver.pid), udp_counters(), time.monotonic()
    time.sleep(seconds)
    cpu1, udp1, t1 = cpu_seconds(receiver.pid), udp_counters(), time.monotonic()
    rss = rss_mib(receiver.pid)
    sent_total = int(stream.communicate()[0].strip() or 0)
    time.sleep(0.5)
    udp_end = udp_counters()
    window_sent = rate * (t1 - t0)
    user = cpu1[0] - cpu0[0]
    # On a loaded machine the socket buffer overflows: what the kernel dropped cost the
    # receiver nothing, so the figure per packet taken in is the fairer one then.
    window_taken = max(1.0, window_sent - (udp1["RcvbufErrors"] - udp0["RcvbufErrors"]))
    return {
        "cpu_per_m": (user + cpu1[1] - cpu0[1]) / (window_sent / 1e6),
        "user_per_m": user / (window_sent / 1e6),
        "cpu_per_m_taken": (user + cpu1[1] - cpu0[1]) / (window_taken / 1e6),
        "kernel_loss": udp1["RcvbufErrors"] - udp0["RcvbufErrors"],
        "kernel_loss_run": udp_end["RcvbufErrors"] - udp_start["RcvbufErrors"],
        "sent_total": sent_total,
        "rss": rss,
    }


def print_ratios(rows):
    """Each marlix row against the floor of its own kind, rate and round."""
    floors = {(k, r, n): f["cpu_per_m"] for k, r, n, name, _, f, _ in rows if name == "floor"}
    ratios = {}
    for kind, rate, round_, name, capture, f, _ in rows:
        floor = floors.get((kind, rate, round_))
        if name == "marlix" and floor:
            ratios.setdefault((kind, rate, capture), []).append(f["cpu_per_m"] / floor)
    for (kind, rate, capture), values in ratios.items():
        values.sort()
        median = values[len(values) // 2] if len(values) % 2 else \
            (values[len(values) // 2 - 1] + values[len(values) // 2]) / 2
        shown = ", ".join(f"{v:.2f}" for v in values)
        print(f"{kind:6} {rate:>7} marlix capture {capture:3} / floor: median {median:.2f}x,"
              f" worst {values[-1]:.2f}x over {len(values)} round(s) ({shown})")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kinds", default="sacn,artdmx")
    parser.add_argument("--rates", default="10000,50000,150000")
    parser.add_argument("--universes", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--receivers", default="floor,marlix,olad")
    parser.add_argument("--capture", default="on,off")
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "bench", "app", "server",
                                                         "marlix-server"))
    parser.add_argument("--cpus", default="4-7")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the bench makes network namespaces")
    # Two runs at once would share the namespaces and each other's cores: the second waits.
    lock = open("/tmp/marlix-intake-bench.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    folder = tempfile.mkdtemp(prefix="intake-bench-")
    rows = []
    try:
        sender = compile_c(SENDER_C, "sender", folder)
        floor = compile_c(FLOOR_C, "floor", folder)
        setup_namespaces()
        load = os.getloadavg()[0]
        for kind in args.kinds.split(","):
            for rate in map(int, args.rates.split(",")):
                for round_ in range(1, args.rounds + 1):
                    for name in args.receivers.split(","):
                        captures = args.capture.split(",") if name == "marlix" else ["-"]
                        for capture in captures:
                            if name == "floor":
                                receiver = Floor(floor, kind, args.universes, args.cpus)
                            elif name == "olad":
                                receiver = Olad(kind, args.universes, args.cpus, folder)
                            else:
                                receiver = Marlix(args.server, args.universes, capture == "on",
                                                  args.cpus, folder)
                            time.sleep(2)
                            try:
                                figures = measure(receiver, sender, kind, rate, args.universes,
                                                  args.seconds)
                                shown = ""
                                if name == "marlix":
                                    counts = receiver.monitor_counts(kind)
                                    live = sum(1 for c in counts.values() if c > 0)
                                    taken = sum(counts.values())
                                    given = figures["sent_total"] - figures["kernel_loss_run"]
                                    figures["inside_loss"] = max(0, given - taken)
                                    shown = f"{live}/{args.universes}"
                            finally:
                                receiver.stop()
                            rows.append((kind, rate, round_, name, capture, figures, shown))
                            f = figures
                            print(f"{kind:6} {rate:>7} r{round_:<2} {name:6} {capture:3} "
                                  f"{f['cpu_per_m']:6.2f} CPU s/Mpkt ({f['user_per_m']:5.2f} user,"
                                  f" {f['cpu_per_m_taken']:5.2f} per Mpkt taken in)"
                                  f"  kernel loss {f['kernel_loss']:>8}"
                                  f"  inside loss {f.get('inside_loss', '-'):>8}  RSS {f['rss']:6.1f} MiB"
                                  f"  universes {shown or '-'}", flush=True)
        print(f"\nload average at start: {load:.1f}, at the end: {os.getloadavg()[0]:.1f};"
              f" window {args.seconds:.0f} s after 3 s warm-up; receivers on cores {args.cpus}")
        print_ratios(rows)
    finally:
        teardown_namespaces()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
