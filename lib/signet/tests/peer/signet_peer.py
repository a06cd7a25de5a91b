#!/usr/bin/env python3
"""A small Sig-Net sender for the peer tests, written from the wire tables: CoAP (RFC 7252)
header 0x50 0x02 + message id, Uri-Path options (11), the six security options 2076, 2108,
2140, 2172, 2204, 2236, the payload marker and the TLV payload. Secure messages carry
HMAC-SHA-256 over URI, mode, sender id, manufacturer code, session, sequence and payload.

  signet_peer.py send SOURCE_PORT MESSAGES_JSON   send each message (dict) in order
  signet_peer.py flood SOURCE_PORT COUNT MESSAGE_JSON
  signet_peer.py hmac MESSAGE_JSON                print the message's HMAC in hex
Message fields: dest, port (5683), uri, mode (1), sender (16 hex digits), mfr (0), session
(0), seq (0), payload (hex), key (64 hex digits), mid (0), raw (hex: sent as it is).
"""
import hashlib
import hmac
import json
import socket
import struct
import sys
import time


def option_field(value):
    if value < 13:
        return value, b""
    if value < 269:
        return 13, bytes([value - 13])
    return 14, struct.pack(">H", value - 269)


def option(delta, value):
    dn, dx = option_field(delta)
    ln, lx = option_field(len(value))
    return bytes([dn << 4 | ln]) + dx + lx + value


def mac(m):
    data = (m["uri"].encode() + bytes([m.get("mode", 1)]) + bytes.fromhex(m["sender"]) +
            struct.pack(">HII", m.get("mfr", 0), m.get("session", 0), m.get("seq", 0)) +
            bytes.fromhex(m.get("payload", "")))
    return hmac.new(bytes.fromhex(m["key"]), data, hashlib.sha256).digest()


def datagram(m):
    if "raw" in m:
        return bytes.fromhex(m["raw"])
    mode = m.get("mode", 1)
    out = bytes([0x50, 0x02]) + struct.pack(">H", m.get("mid", 0))
    last = 0
    for segment in m["uri"][1:].split("/"):
        out += option(11 - last, segment.encode())
        last = 11
    code = mac(m) if mode == 0 else b""
    fields = [(2076, bytes([mode])), (2108, bytes.fromhex(m["sender"])),
              (2140, struct.pack(">H", m.get("mfr", 0))),
              (2172, struct.pack(">I", m.get("session", 0))),
              (2204, struct.pack(">I", m.get("seq", 0))), (2236, code)]
    for number, value in fields:
        out += option(number - last, value)
        last = number
    payload = bytes.fromhex(m.get("payload", ""))
    if payload:
        out += b"\xff" + payload
    return out


def open_socket(source_port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 32)
    s.bind(("0.0.0.0", source_port))
    return s


def main():
    command = sys.argv[1]
    if command == "hmac":
        print(mac(json.loads(sys.argv[2])).hex())
    elif command == "send":
        s = open_socket(int(sys.argv[2]))
        for m in json.loads(sys.argv[3]):
            s.sendto(datagram(m), (m["dest"], m.get("port", 5683)))
            time.sleep(m.get("pause", 0.002))
        print("sent", flush=True)
    elif command == "flood":
        s = open_socket(int(sys.argv[2]))
        m = json.loads(sys.argv[4])
        bytes_ = datagram(m)
        for _ in range(int(sys.argv[3])):
            s.sendto(bytes_, (m["dest"], m.get("port", 5683)))
        print("flooded", flush=True)


if __name__ == "__main__":
    main()
