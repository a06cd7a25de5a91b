#!/usr/bin/env python3
"""A Sig-Net node and a Sig-Net manager as standard implementations write them, for peer tests.

Written from the public protocol description and its reference library, not from this
project's code: CoAP (RFC 7252) framing with tokens, HKDF-Expand role keys, HMAC-SHA256 over
the URI, the security fields and the payload.

  node '{"k0": hex, "tuid": hex, "ip": a.b.c.d, ...}'
      Announces itself (manufacturer code in option 2140, one-byte roles), answers polls
      (bare labels, one-byte endpoint capabilities), answers GETs and SETs with its own
      message ids and the request's token, refuses GETs that name 0x0002 or 0x0304 as a whole,
      and on SIGTERM sends its lost notice to .../node_lost/{tuid}/0. One JSON line per event.

  manager '{"k0": hex, "tuid": hex, "node": hex, "ip": a.b.c.d, "rounds": n, ...}'
      Polls a TUID range and at once reads the node's label (with a token), round after round,
      and checks what comes back: every message verified, no sequence number at or below one
      already seen from that node in the same session, and the answers' tokens its own. Prints
      one JSON summary line.
"""

import hashlib
import hmac
import json
import random
import select
import signal
import socket
import struct
import sys
import time

PORT = 5683
POLL_GROUP = "239.254.255.252"
NODE_GROUP = "239.254.255.253"
LOST_GROUP = "239.254.255.254"
MANAGER_GROUP = "239.254.255.251"

OPT_URI_PATH = 11
OPT_MODE = 2076
OPT_SENDER = 2108
OPT_MFG = 2140
OPT_SESSION = 2172
OPT_SEQ = 2204
OPT_HMAC = 2236

T_POLL = 0x0001
T_IDENTITY = 0x0002
T_CHANGE = 0x0003
T_TOD = 0x0304
T_SUPPORTED = 0x0601
T_ENDPOINTS = 0x0602
T_PROTOCOL = 0x0603
T_FIRMWARE = 0x0604
T_LABEL = 0x0605
T_MULTICAST = 0x0606
T_ROLES = 0x0609
T_MODEL = 0x060B
T_EP_UNIVERSE = 0x0901
T_EP_LABEL = 0x0902
T_EP_CAPABILITY = 0x0904
T_EP_DIRECTION = 0x0905

# What a GET may name; anything else in a GET makes this node refuse the whole request.
READABLE = {T_SUPPORTED, T_ENDPOINTS, T_PROTOCOL, T_FIRMWARE, T_LABEL, T_MULTICAST, T_ROLES,
            T_MODEL, T_EP_UNIVERSE, T_EP_LABEL, T_EP_CAPABILITY, T_EP_DIRECTION}


def out(entry):
    print(json.dumps(entry), flush=True)


# Keys: HKDF-Expand with one block, T(1) = HMAC-SHA256(K0, info || 0x01).
def role_key(k0, info):
    return hmac.new(k0, info.encode() + b"\x01", hashlib.sha256).digest()


def citizen_key(k0):
    return role_key(k0, "Sig-Net-Citizen-v1")


def manager_global_key(k0):
    return role_key(k0, "Sig-Net-Manager-v1")


def manager_local_key(k0, tuid):
    return role_key(k0, "Sig-Net-Manager-v1-" + tuid.hex().upper())


# CoAP framing.
def option_nibble(value):
    if value < 13:
        return value, b""
    if value < 269:
        return 13, bytes([value - 13])
    return 14, struct.pack(">H", value - 269)


def encode_options(options):
    data = b""
    last = 0
    for number, value in options:
        delta, delta_ext = option_nibble(number - last)
        length, length_ext = option_nibble(len(value))
        data += bytes([delta << 4 | length]) + delta_ext + length_ext + value
        last = number
    return data


def tlvs_bytes(tlvs):
    return b"".join(struct.pack(">HH", t, len(v)) + v for t, v in tlvs)


def build(uri, sender, session, seq, key, tlvs, mid, token=b"", mfg=0):
    payload = tlvs_bytes(tlvs)
    security = (bytes([0]) + sender + struct.pack(">H", mfg) + struct.pack(">I", session) +
                struct.pack(">I", seq))
    mac = hmac.new(key, uri.encode() + security + payload, hashlib.sha256).digest()
    options = [(OPT_URI_PATH, s.encode()) for s in uri.strip("/").split("/")]
    options += [(OPT_MODE, b"\x00"), (OPT_SENDER, sender), (OPT_MFG, struct.pack(">H", mfg)),
                (OPT_SESSION, struct.pack(">I", session)), (OPT_SEQ, struct.pack(">I", seq)),
                (OPT_HMAC, mac)]
    header = bytes([0x50 | len(token), 0x02]) + struct.pack(">H", mid) + token
    return header + encode_options(options) + (b"\xff" + payload if payload else b"")


def extended(nibble, data, i):
    if nibble == 13:
        return data[i] + 13, i + 1
    if nibble == 14:
        return struct.unpack(">H", data[i:i + 2])[0] + 269, i + 2
    if nibble == 15:
        raise ValueError("reserved nibble")
    return nibble, i


def parse(data):
    """The message's fields, or None when it is no Sig-Net POST."""
    try:
        if len(data) < 4 or data[0] >> 6 != 1 or data[1] != 0x02:
            return None
        tkl = data[0] & 0x0F
        message = {"mid": struct.unpack(">H", data[2:4])[0], "token": data[4:4 + tkl]}
        i = 4 + tkl
        number = 0
        segments = []
        options = {}
        while i < len(data) and data[i] != 0xFF:
            byte = data[i]
            i += 1
            delta, i = extended(byte >> 4, data, i)
            length, i = extended(byte & 0x0F, data, i)
            number += delta
            value = data[i:i + length]
            i += length
            if number == OPT_URI_PATH:
                segments.append(value.decode())
            else:
                options[number] = value
        payload = data[i + 1:] if i < len(data) else b""
        tlvs = []
        j = 0
        while j + 4 <= len(payload):
            tid, length = struct.unpack(">HH", payload[j:j + 4])
            tlvs.append((tid, payload[j + 4:j + 4 + length]))
            j += 4 + length
        mode = options.get(OPT_MODE, b"\xff")
        message.update({
            "uri": "/" + "/".join(segments),
            "segments": segments,
            "mode": mode[0] if mode else 0xFF,
            "sender": options.get(OPT_SENDER, b""),
            "mfg": struct.unpack(">H", options.get(OPT_MFG, b"\0\0"))[0],
            "session": struct.unpack(">I", options.get(OPT_SESSION, b"\0\0\0\0"))[0],
            "seq": struct.unpack(">I", options.get(OPT_SEQ, b"\0\0\0\0"))[0],
            "mac": options.get(OPT_HMAC, b""),
            "security": (options.get(OPT_MODE, b"") + options.get(OPT_SENDER, b"") +
                         options.get(OPT_MFG, b"") + options.get(OPT_SESSION, b"") +
                         options.get(OPT_SEQ, b"")),
            "payload": payload,
            "tlvs": tlvs,
        })
        return message
    except (ValueError, IndexError, UnicodeDecodeError, struct.error):
        return None


def verified(message, key):
    expected = hmac.new(key, message["uri"].encode() + message["security"] + message["payload"],
                        hashlib.sha256).digest()
    return hmac.compare_digest(expected, message["mac"])


def open_socket(ip, groups):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", PORT))
    for group in groups:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(group) + socket.inet_aton(ip))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 32)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return sock


class Node:
    def __init__(self, config):
        self.k0 = bytes.fromhex(config["k0"])
        self.tuid = bytes.fromhex(config["tuid"])
        self.scope = config.get("scope", "local")
        self.label = config.get("label", "Standard node").encode()
        self.model = config.get("model", "Standard model").encode()
        self.endpoint_label = config.get("endpoint_label", "Output 1").encode()
        self.universe = config.get("universe", 1)
        # An RDM endpoint makes managers ask for its table of devices, which this node cannot
        # give.
        self.rdm = config.get("rdm", False)
        self.mfg = struct.unpack(">H", self.tuid[0:2])[0]
        self.variant = 1
        self.changes = 0
        self.session = config.get("session", 1)
        self.seq = 0
        # A message id counter of its own, far from the ids managers use.
        self.mid = random.randint(0x8000, 0xF000)
        self.citizen = citizen_key(self.k0)
        self.global_key = manager_global_key(self.k0)
        self.local_key = manager_local_key(self.k0, self.tuid)
        self.sock = open_socket(config["ip"], [POLL_GROUP, MANAGER_GROUP])

    def uri(self, resource, endpoint=0):
        return "/sig-net/v1/%s/%s/%s/%d" % (self.scope, resource, self.tuid.hex().upper(),
                                             endpoint)

    def send(self, group, uri, endpoint, tlvs, token=b"", mfg=0):
        self.seq += 1
        self.mid = self.mid + 1 if self.mid < 0xFFFF else 1
        sender = self.tuid + struct.pack(">H", endpoint)
        self.sock.sendto(build(uri, sender, self.session, self.seq, self.citizen, tlvs, self.mid,
                               token, mfg), (group, PORT))
        return self.mid

    def identity(self):
        return struct.pack(">6sHHH", self.tuid, self.mfg, self.variant, self.changes)

    # The summary standard nodes send when they start and when they leave.
    def summary(self):
        return [(T_IDENTITY, self.identity()), (T_PROTOCOL, b"\x01"), (T_ROLES, b"\x01"),
                (T_ENDPOINTS, struct.pack(">H", 1)), (T_MULTICAST, b"\x00")]

    def value(self, tid):
        return {
            T_SUPPORTED: struct.pack(">6H", T_LABEL, T_ROLES, T_MODEL, T_EP_UNIVERSE, T_EP_LABEL,
                                     T_EP_CAPABILITY),
            T_ENDPOINTS: struct.pack(">H", 1),
            T_PROTOCOL: b"\x01",
            T_FIRMWARE: struct.pack(">I", 0x00010000) + b"1.0",
            T_LABEL: self.label,
            T_MULTICAST: b"\x00",
            T_ROLES: b"\x01",
            T_MODEL: self.model,
            T_EP_UNIVERSE: struct.pack(">H", self.universe),
            T_EP_LABEL: self.endpoint_label,
            T_EP_CAPABILITY: b"\x0d" if self.rdm else b"\x01",
            T_EP_DIRECTION: b"\x05" if self.rdm else b"\x01",
        }[tid]

    def announce(self):
        mid = self.send(NODE_GROUP, self.uri("node"), 0, self.summary(), mfg=self.mfg)
        out({"event": "announce", "mid": mid, "seq": self.seq})

    def lost(self):
        mid = self.send(LOST_GROUP, self.uri("node_lost"), 0, self.summary(), mfg=self.mfg)
        out({"event": "lost", "uri": self.uri("node_lost"), "mid": mid})

    def root_tlvs(self):
        return [(T_IDENTITY, self.identity())] + [
            (t, self.value(t)) for t in (T_LABEL, T_PROTOCOL, T_ROLES, T_ENDPOINTS, T_MODEL,
                                         T_SUPPORTED)]

    def endpoint_tlvs(self):
        return [(T_IDENTITY, self.identity())] + [
            (t, self.value(t)) for t in (T_EP_UNIVERSE, T_EP_LABEL, T_EP_CAPABILITY,
                                         T_EP_DIRECTION)]

    def on_poll(self, message):
        if message["uri"] != "/sig-net/v1/%s/poll" % self.scope or message["mode"] != 0:
            return
        if not verified(message, self.global_key):
            out({"event": "bad_mac", "uri": message["uri"]})
            return
        polls = [v for t, v in message["tlvs"] if t == T_POLL and len(v) == 25]
        if not polls:
            return
        low, high, endpoint = polls[0][10:16], polls[0][16:22], struct.unpack(">H",
                                                                             polls[0][22:24])[0]
        if not low <= self.tuid <= high:
            return
        if endpoint in (0, 0xFFFF):
            self.send(NODE_GROUP, self.uri("node", 0), 0, self.root_tlvs())
        if endpoint in (1, 0xFFFF):
            self.send(NODE_GROUP, self.uri("node", 1), 1, self.endpoint_tlvs())
        out({"event": "poll", "mid": message["mid"]})

    def on_request(self, message):
        segments = message["segments"]
        if (len(segments) != 6 or segments[3] != "manager" or
                segments[4] != self.tuid.hex().upper() or message["mode"] != 0):
            return
        if not verified(message, self.local_key):
            out({"event": "bad_mac", "uri": message["uri"]})
            return
        endpoint = int(segments[5])
        tlvs = message["tlvs"]
        token = message["token"]
        if all(len(v) == 0 for _, v in tlvs):
            tids = [t for t, _ in tlvs]
            if any(t not in READABLE for t in tids):
                out({"event": "get_refused", "tids": tids})
                return
            mid = self.send(NODE_GROUP, self.uri("node", endpoint), endpoint,
                            [(t, self.value(t)) for t in tids], token)
            out({"event": "get", "tids": tids, "request_mid": message["mid"], "mid": mid})
            return
        written = []
        for tid, value in tlvs:
            prefixed = value[:1] == b"\x00"
            text = value[1:] if prefixed else value
            if tid == T_LABEL:
                self.label = text
            elif tid == T_EP_LABEL:
                self.endpoint_label = text
            else:
                out({"event": "set_refused", "tid": tid})
                return
            written.append((tid, text))
            out({"event": "set", "tid": tid, "text": text.decode(errors="replace"),
                 "prefixed": prefixed})
        self.changes = (self.changes + 1) & 0xFFFF
        mid = self.send(NODE_GROUP, self.uri("node", endpoint), endpoint,
                        written + [(T_CHANGE, b"\x00" + struct.pack(">H", self.changes))], token)
        out({"event": "set_reply", "request_mid": message["mid"], "mid": mid,
             "token": token.hex()})

    def run(self):
        stopping = []
        signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
        out({"event": "ready"})
        self.announce()
        while not stopping:
            readable, _, _ = select.select([self.sock], [], [], 0.1)
            if not readable:
                continue
            data, _ = self.sock.recvfrom(2048)
            message = parse(data)
            if not message or message["sender"][:6] == self.tuid:
                continue
            if message["uri"].endswith("/poll"):
                self.on_poll(message)
            else:
                self.on_request(message)
        self.lost()


def manager(config):
    k0 = bytes.fromhex(config["k0"])
    own = bytes.fromhex(config["tuid"])
    node = bytes.fromhex(config["node"])
    scope = config.get("scope", "local")
    rounds = config.get("rounds", 5)
    listen = config.get("listen", 1.5)
    sock = open_socket(config["ip"], [NODE_GROUP])
    citizen = citizen_key(k0)
    sender = own + b"\x00\x00"
    session = int(time.time()) & 0x7FFFFFFF
    seq = 0
    mid = random.randint(0x1000, 0x2000)
    last = None
    summary = {"received": 0, "stale": [], "bad_mac": 0, "root": 0, "endpoint": 0, "echoed": 0,
               "foreign_token": 0}
    tokens = set()
    for _ in range(rounds):
        seq += 1
        mid += 1
        poll = (own + struct.pack(">HH", 0, 0) + b"\x00" * 6 + b"\xff" * 6 +
                struct.pack(">HB", 0xFFFF, 1))
        sock.sendto(build("/sig-net/v1/%s/poll" % scope, sender, session, seq,
                          manager_global_key(k0), [(T_POLL, poll)], mid), (POLL_GROUP, PORT))
        seq += 1
        mid += 1
        token = struct.pack(">HH", random.randint(0, 0xFFFF), mid)
        tokens.add(token)
        sock.sendto(build("/sig-net/v1/%s/manager/%s/0" % (scope, node.hex().upper()), sender,
                          session, seq, manager_local_key(k0, node), [(T_LABEL, b"")], mid,
                          token), (MANAGER_GROUP, PORT))
        until = time.time() + listen
        while time.time() < until:
            readable, _, _ = select.select([sock], [], [], 0.05)
            if not readable:
                continue
            data, _ = sock.recvfrom(2048)
            message = parse(data)
            if not message or message["sender"][:6] != node:
                continue
            summary["received"] += 1
            if not verified(message, citizen):
                summary["bad_mac"] += 1
                continue
            if message["token"]:
                summary["echoed" if message["token"] in tokens else "foreign_token"] += 1
            stamp = (message["session"], message["seq"])
            if last is not None and stamp <= last:
                summary["stale"].append({"uri": message["uri"], "seen": list(stamp),
                                         "after": list(last)})
            else:
                last = stamp
            segments = message["segments"]
            if len(segments) == 6 and segments[3] == "node":
                summary["root" if segments[5] == "0" else "endpoint"] += 1
    out(summary)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("node", "manager"):
        print(__doc__, file=sys.stderr)
        return 2
    config = json.loads(sys.argv[2])
    if sys.argv[1] == "node":
        Node(config).run()
    else:
        manager(config)
    return 0


if __name__ == "__main__":
    sys.exit(main())
