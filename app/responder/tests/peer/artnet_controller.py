#!/usr/bin/env python3
"""A small Art-Net 4 controller for peer tests.

Written from the Art-Net 4 standard's packet tables (ArtPoll, ArtAddress, ArtIpProg,
ArtTodRequest, ArtRdm) and ANSI E1.20 (the RDM request frame). It sends the packets named on
its command line to one node, in order, keeps listening for the given time and writes every
packet it receives to stdout as one JSON line: {"op": 0x2100, "from": "10.0.0.1", "hex": ...}.
It prints {"event": "ready"} once its socket is bound.

  artnet_controller.py --node 10.0.0.1 --broadcast 10.0.0.255 --listen 3 \
      poll address:NewName ipprog:10.0.0.77 todrequest:1 rdm:7ff0:10000001:0060 rdm2:...
"""

import argparse
import json
import socket
import struct
import sys
import time

ARTNET_PORT = 6454
ARTNET_ID = b"Art-Net\x00"
PROTOCOL_VERSION = 14

OP_POLL = 0x2000
OP_ADDRESS = 0x6000
OP_IP_PROG = 0xF800
OP_TOD_REQUEST = 0x8000
OP_RDM = 0x8300

RDM_START_CODE = 0xCC
RDM_SUB_START_CODE = 0x01
GET_COMMAND = 0x20
CONTROLLER_UID = (0x4F4C, 0x00000042)


def header(op_code):
    return ARTNET_ID + struct.pack("<H", op_code) + struct.pack(">H", PROTOCOL_VERSION)


def art_poll():
    # Flags 0 (no diagnostics, not targeted), DiagPriority 0, no target range.
    return header(OP_POLL) + bytes([0x00, 0x00]) + bytes(8)


def art_address(long_name):
    # NetSwitch, BindIndex, ShortName[18], LongName[64], SwIn[4], SwOut[4], SubSwitch,
    # AcnPriority, Command. 0x7F in a switch byte means "no change"; AcnPriority 255 too.
    packet = header(OP_ADDRESS) + bytes([0x7F, 0x01])
    packet += bytes(18)
    packet += long_name.encode("ascii")[:63].ljust(64, b"\x00")
    packet += bytes([0x7F] * 4) + bytes([0x7F] * 4)
    packet += bytes([0x7F, 0xFF, 0x00])
    return packet


def art_ip_prog(address):
    # Filler1, Filler2, Command (0x84: enable programming, program IP), Filler4,
    # ProgIp, ProgSm, ProgPort, ProgDg, spare.
    octets = bytes(int(part) for part in address.split("."))
    return header(OP_IP_PROG) + bytes([0, 0, 0x84, 0]) + octets + bytes(4) + bytes(2) + bytes(4) \
        + bytes(4)


def art_tod_request(address):
    # Filler[2], Spare[7], Net, Command (0 = TodFull), AdCount, Address[32].
    return header(OP_TOD_REQUEST) + bytes(9) + bytes([0x00, 0x00, 0x01, address]) + bytes(31)


def rdm_get(uid_text, pid, transaction):
    manufacturer, device = (int(part, 16) for part in uid_text.split(":"))
    body = bytes([RDM_START_CODE, RDM_SUB_START_CODE, 24])
    body += struct.pack(">HI", manufacturer, device) + struct.pack(">HI", *CONTROLLER_UID)
    body += bytes([transaction, 0x01, 0x00]) + struct.pack(">H", 0) + bytes([GET_COMMAND])
    body += struct.pack(">H", pid) + bytes([0])
    checksum = sum(body) & 0xFFFF
    return body + struct.pack(">H", checksum)


def art_rdm(port_address, rdm):
    # RdmVer 1, Filler2, Spare[7], Net, Command 0 (ArProcess), Address, then the RDM message
    # without its start code.
    return header(OP_RDM) + bytes([0x01, 0x00]) + bytes(7) + \
        bytes([(port_address >> 8) & 0x7F, 0x00, port_address & 0xFF]) + rdm[1:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", required=True)
    parser.add_argument("--broadcast", required=True)
    parser.add_argument("--listen", type=float, default=3.0)
    parser.add_argument("steps", nargs="*")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("", ARTNET_PORT))
    sock.settimeout(0.05)
    print(json.dumps({"event": "ready"}), flush=True)

    transaction = 1
    for step in args.steps:
        kind, _, value = step.partition(":")
        if kind == "poll":
            sock.sendto(art_poll(), (args.broadcast, ARTNET_PORT))
        elif kind == "address":
            sock.sendto(art_address(value), (args.node, ARTNET_PORT))
        elif kind == "ipprog":
            sock.sendto(art_ip_prog(value), (args.node, ARTNET_PORT))
        elif kind == "todrequest":
            sock.sendto(art_tod_request(int(value)), (args.node, ARTNET_PORT))
        elif kind in ("rdm", "rdm2"):
            manufacturer, device, pid = value.split(":")
            packet = art_rdm(1, rdm_get(manufacturer + ":" + device, int(pid, 16), transaction))
            transaction += 1
            for _ in range(2 if kind == "rdm2" else 1):
                sock.sendto(packet, (args.node, ARTNET_PORT))
        time.sleep(0.3)

    end = time.time() + args.listen
    while time.time() < end:
        try:
            data, source = sock.recvfrom(2048)
        except socket.timeout:
            continue
        if len(data) < 10 or data[:8] != ARTNET_ID:
            continue
        op_code = struct.unpack("<H", data[8:10])[0]
        print(json.dumps({"op": op_code, "from": source[0], "hex": data.hex()}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
