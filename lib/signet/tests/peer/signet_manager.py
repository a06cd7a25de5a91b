#!/usr/bin/env python3
"""A small Sig-Net manager for the node peer tests, written from the wire tables. Keys come
from K0: HMAC-SHA-256(K0, label || 0x01) with the labels "Sig-Net-Citizen-v1" (what nodes sign
with), "Sig-Net-Manager-v1" (polls) and "Sig-Net-Manager-v1-" + the node's TUID in upper-case
hex (requests to that node). Messages are framed by signet_peer.py.

  signet_manager.py listen GROUPS K0          print one JSON line per datagram on UDP 5683
  signet_manager.py poll DEST SEQ K0 LOW HIGH ENDPOINT LEVEL
  signet_manager.py request DEST SEQ K0 TUID ENDPOINT TLVS   TLVS: "tid=hex,tid=,..." (hex)
  signet_manager.py requests DEST K0 SEQ/TUID/ENDPOINT/TLVS...  several requests in order
  signet_manager.py coap-options SEQ K0 TUID ENDPOINT PAYLOAD   the -O values coap-client needs
GROUPS is a comma-separated list; DEST an address; TUIDs 12 hex digits. The senders print
{"sent": time} once the datagram went out. The manager is 7FF000000099 at endpoint 0.
With SIGNET_OPEN=1 in the environment the senders send open messages (mode 1, no code).
"""
import hashlib
import hmac
import json
import os
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signet_peer  # noqa: E402

MANAGER = "7FF000000099"
SESSION = 1


def role_key(k0_hex, label):
    return hmac.new(bytes.fromhex(k0_hex), label.encode() + b"\x01", hashlib.sha256).digest()


def citizen_key(k0):
    return role_key(k0, "Sig-Net-Citizen-v1")


def manager_global_key(k0):
    return role_key(k0, "Sig-Net-Manager-v1")


def manager_local_key(k0, tuid):
    return role_key(k0, "Sig-Net-Manager-v1-" + tuid.upper())


def tlv(tid, value=b""):
    return struct.pack(">HH", tid, len(value)) + value


def parse_tlvs(text):
    out = b""
    for item in filter(None, text.split(",")):
        tid, _, value = item.partition("=")
        out += tlv(int(tid, 16), bytes.fromhex(value))
    return out


def message(uri, seq, payload, key, mid):
    # An open message carries neither session nor sequence number.
    mode = 1 if os.environ.get("SIGNET_OPEN") == "1" else 0
    return {"uri": uri, "mode": mode, "sender": MANAGER + "0000",
            "session": SESSION if mode == 0 else 0, "seq": seq if mode == 0 else 0,
            "payload": payload.hex(), "key": key.hex(), "mid": mid}


def send(dest, *messages):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 32)
    for m in messages:
        s.sendto(signet_peer.datagram(m), (dest, 5683))
        time.sleep(0.002)
    print(json.dumps({"sent": time.time()}), flush=True)


def request(seq, k0, tuid, endpoint, tlvs):
    uri = "/sig-net/v1/local/manager/%s/%d" % (tuid.upper(), int(endpoint))
    return message(uri, int(seq), parse_tlvs(tlvs), manager_local_key(k0, tuid),
                   0x3000 + int(seq))


def field(data, offset, nibble):
    if nibble < 13:
        return nibble, offset
    if nibble == 13:
        return data[offset] + 13, offset + 1
    if nibble == 14:
        return struct.unpack(">H", data[offset:offset + 2])[0] + 269, offset + 2
    raise ValueError("reserved nibble")


def decode(data, k0):
    """The CoAP header, Uri-Path, security options and TLVs of one datagram."""
    tkl = data[0] & 0x0F
    mid = struct.unpack(">H", data[2:4])[0]
    offset, number, path, options, payload = 4 + tkl, 0, [], {}, b""
    while offset < len(data):
        if data[offset] == 0xFF:
            payload = data[offset + 1:]
            break
        first = data[offset]
        delta, offset = field(data, offset + 1, first >> 4)
        length, offset = field(data, offset, first & 0x0F)
        number += delta
        value = data[offset:offset + length]
        offset += length
        if number == 11:
            path.append(value.decode())
        else:
            options[number] = value
    uri = "/" + "/".join(path)
    mode = options[2076][0]
    sender = options[2108]
    session = struct.unpack(">I", options[2172])[0]
    seq = struct.unpack(">I", options[2204])[0]
    code = options.get(2236, b"")
    signed = (uri.encode() + bytes([mode]) + sender + options[2140] + options[2172] +
              options[2204] + payload)
    mac_ok = mode == 0 and hmac.compare_digest(
        hmac.new(citizen_key(k0), signed, hashlib.sha256).digest(), code)
    tlvs, at = [], 0
    while at + 4 <= len(payload):
        tid, length = struct.unpack(">HH", payload[at:at + 4])
        tlvs.append([tid, payload[at + 4:at + 4 + length].hex()])
        at += 4 + length
    return {"uri": uri, "mode": mode, "sender": sender.hex().upper(), "session": session,
            "seq": seq, "mid": mid, "mac_ok": mac_ok, "tlvs": tlvs}


def listen(groups, k0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 5683))
    for group in groups.split(","):
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(group) + socket.inet_aton("0.0.0.0"))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("listening", flush=True)
    while True:
        data, (source, _) = s.recvfrom(2048)
        entry = {"t": time.time(), "src": source, "size": len(data)}
        try:
            entry.update(decode(data, k0))
        except (KeyError, ValueError, IndexError, struct.error, UnicodeDecodeError) as error:
            entry["error"] = str(error)
        print(json.dumps(entry), flush=True)


def main():
    command = sys.argv[1]
    if command == "listen":
        listen(sys.argv[2], sys.argv[3])
    elif command == "poll":
        dest, seq, k0, low, high, endpoint, level = sys.argv[2:9]
        payload = tlv(0x0001, bytes.fromhex(MANAGER) + b"\0\0\0\0" + bytes.fromhex(low) +
                      bytes.fromhex(high) + struct.pack(">HB", int(endpoint), int(level)))
        send(dest, message("/sig-net/v1/local/poll", int(seq), payload, manager_global_key(k0),
                           0x2000 + int(seq)))
    elif command == "request":
        dest, seq, k0, tuid, endpoint, tlvs = sys.argv[2:8]
        send(dest, request(seq, k0, tuid, endpoint, tlvs))
    elif command == "requests":
        dest, k0 = sys.argv[2:4]
        items = [item.split("/") for item in sys.argv[4:]]
        send(dest, *[request(seq, k0, tuid, endpoint, tlvs)
                     for seq, tuid, endpoint, tlvs in items])
    elif command == "coap-options":
        seq, k0, tuid, endpoint, payload = sys.argv[2:7]
        uri = "/sig-net/v1/local/manager/%s/%d" % (tuid.upper(), int(endpoint))
        m = message(uri, int(seq), bytes.fromhex(payload), manager_local_key(k0, tuid), 0)
        print("2076,0x00")
        print("2108,0x" + MANAGER + "0000")
        print("2140,0x0000")
        print("2172,0x%08x" % SESSION)
        print("2204,0x%08x" % int(seq))
        print("2236,0x" + signet_peer.mac(m).hex())
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
