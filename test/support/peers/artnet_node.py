#!/usr/bin/env python3
"""A small Art-Net 4 node for peer tests.

Written from the Art-Net 4 standard's packet tables (ArtPoll, ArtPollReply, ArtAddress,
ArtIpProg, ArtIpProgReply). It answers ArtPoll with one ArtPollReply, applies ArtAddress
(names, Net/Sub-Net/universe switches, sACN priority, the commands below) and answers with
its new ArtPollReply, and takes ArtIpProg (IP, mask, gateway, DHCP, reset) answering with
ArtIpProgReply. It never changes the host's interfaces: programmed addresses are reported.

Every packet it takes is written to stdout as one JSON line, so a test can wait for it:
  {"event": "ready", ...} once the socket is bound,
  {"event": "ArtPoll", "from": "10.0.0.1"}, {"event": "ArtAddress", ...}, ...
"""

import argparse
import json
import socket
import struct
import sys

ARTNET_PORT = 6454
ARTNET_ID = b"Art-Net\x00"
PROTOCOL_VERSION = 14

OP_POLL = 0x2000
OP_POLL_REPLY = 0x2100
OP_ADDRESS = 0x6000
OP_IP_PROG = 0xF800
OP_IP_PROG_REPLY = 0xF900

POLL_REPLY_SIZE = 239
ADDRESS_SIZE = 107
IP_PROG_SIZE = 34

# ArtAddress Command (Art-Net 4 table "ArtAddress Command").
AC_LED_NORMAL = 0x02
AC_LED_MUTE = 0x03
AC_LED_LOCATE = 0x04
AC_MERGE_LTP = 0x10
AC_MERGE_HTP = 0x50
AC_ARTNET_SEL = 0x60
AC_ACN_SEL = 0x70
AC_RDM_ENABLE = 0xC0
AC_RDM_DISABLE = 0xD0


def ip_bytes(text):
    return socket.inet_aton(text)


def ip_text(raw):
    return socket.inet_ntoa(bytes(raw))


def fixed_text(raw):
    raw = bytes(raw)
    end = raw.find(b"\x00")
    return (raw if end < 0 else raw[:end]).decode("latin-1")


def fixed_field(text, size):
    data = text.encode("latin-1")[: size - 1]
    return data + b"\x00" * (size - len(data))


class Node:
    def __init__(self, args):
        self.ip = args.ip
        self.mask = args.mask
        self.gateway = args.gateway
        self.dhcp = False
        self.mac = bytes(int(part, 16) for part in args.mac.split(":"))
        self.short_name = args.short_name
        self.long_name = args.long_name
        self.net = args.net & 0x7F
        self.sub_net = args.sub_net & 0x0F
        self.sw_out = [u & 0x0F for u in args.universe][:4]
        self.protocol = ["artnet"] * len(self.sw_out)  # per port: artnet or sacn
        self.merge = ["htp"] * len(self.sw_out)
        self.rdm = [True] * len(self.sw_out)
        self.acn_priority = 100
        self.indicators = "normal"
        self.bind_index = args.bind_index
        self.esta = args.esta
        self.oem = args.oem
        self.replies = 0
        self.defaults = (self.ip, self.mask, self.gateway)

    def poll_reply(self):
        """ArtPollReply, Art-Net 4 field order; every field not named is zero."""
        self.replies += 1
        ports = len(self.sw_out)
        status1 = {"normal": 0xC0, "mute": 0x80, "locate": 0x40}[self.indicators]
        status2 = 0x08 | 0x04 | (0x02 if self.dhcp else 0)  # 15-bit, DHCP capable
        good_output_b = bytes((0x00 if on else 0x80) for on in self.rdm)
        good_output_a = bytes(
            0x80 | (0x02 if m == "ltp" else 0) | (0x01 if p == "sacn" else 0)
            for m, p in zip(self.merge, self.protocol))
        report = "#0001 [%04d] artnet_node.py" % self.replies
        packet = b"".join([
            ARTNET_ID,
            struct.pack("<H", OP_POLL_REPLY),
            ip_bytes(self.ip),
            struct.pack("<H", ARTNET_PORT),
            struct.pack(">H", 1),                    # VersInfo
            bytes([self.net, self.sub_net]),
            struct.pack(">H", self.oem),
            bytes([0, status1]),                     # UbeaVersion, Status1
            struct.pack("<H", self.esta),            # EstaMan, low byte first
            fixed_field(self.short_name, 18),
            fixed_field(self.long_name, 64),
            fixed_field(report, 64),
            struct.pack(">H", ports),
            (bytes([0x80] * ports)).ljust(4, b"\x00"),   # PortTypes: DMX512 output
            bytes(4),                                     # GoodInput
            good_output_a.ljust(4, b"\x00"),
            bytes(4),                                     # SwIn
            bytes(self.sw_out).ljust(4, b"\x00"),
            bytes([self.acn_priority, 0, 0]),            # AcnPriority, SwMacro, SwRemote
            bytes(3),                                     # Spare
            bytes([0x00]),                                # Style: StNode
            self.mac,
            ip_bytes(self.ip),                            # BindIp
            bytes([self.bind_index, status2]),
            good_output_b.ljust(4, b"\x00"),
            bytes([0x00]),                                # Status3
            bytes(6),                                     # DefaultRespUID
            bytes(2),                                     # User
            struct.pack(">H", 44),                        # RefreshRate
            bytes(11),                                    # Filler
        ])
        assert len(packet) == POLL_REPLY_SIZE, len(packet)
        return packet

    def ip_prog_reply(self):
        packet = b"".join([
            ARTNET_ID,
            struct.pack("<H", OP_IP_PROG_REPLY),
            struct.pack(">H", PROTOCOL_VERSION),
            bytes(4),
            ip_bytes(self.ip),
            ip_bytes(self.mask),
            struct.pack(">H", ARTNET_PORT),
            bytes([0x40 if self.dhcp else 0x00, 0]),
            ip_bytes(self.gateway),
            bytes(2),
        ])
        assert len(packet) == IP_PROG_SIZE, len(packet)
        return packet

    def take_address(self, data):
        """ArtAddress: each switch is programmed only with bit 7 set; 0x7F means no change."""
        event = {"bindIndex": data[13]}
        if data[13] not in (0, self.bind_index):
            event["ignored"] = True
            return event
        net, short, long_name = data[12], data[14:32], data[32:96]
        sw_out, sub, priority, command = data[100:104], data[104], data[105], data[106]
        if short[0] != 0:
            self.short_name = fixed_text(short)
        if long_name[0] != 0:
            self.long_name = fixed_text(long_name)
        if net & 0x80:
            self.net = net & 0x7F
        if sub & 0x80:
            self.sub_net = sub & 0x0F
        for i, value in enumerate(sw_out[: len(self.sw_out)]):
            if value & 0x80:
                self.sw_out[i] = value & 0x0F
        if priority <= 200:
            self.acn_priority = priority
        port = command & 0x03
        if command == AC_LED_NORMAL:
            self.indicators = "normal"
        elif command == AC_LED_MUTE:
            self.indicators = "mute"
        elif command == AC_LED_LOCATE:
            self.indicators = "locate"
        elif port < len(self.sw_out):
            group = command & 0xFC
            if group == AC_MERGE_LTP:
                self.merge[port] = "ltp"
            elif group == AC_MERGE_HTP:
                self.merge[port] = "htp"
            elif group == AC_ARTNET_SEL:
                self.protocol[port] = "artnet"
            elif group == AC_ACN_SEL:
                self.protocol[port] = "sacn"
            elif group == AC_RDM_ENABLE:
                self.rdm[port] = True
            elif group == AC_RDM_DISABLE:
                self.rdm[port] = False
        event.update({
            "netSwitch": net, "subSwitch": sub, "swOut": list(sw_out), "acnPriority": priority,
            "command": command, "shortName": self.short_name, "longName": self.long_name,
            "net": self.net, "subNet": self.sub_net, "universes": self.sw_out,
            "protocols": self.protocol, "indicators": self.indicators,
        })
        return event

    def take_ip_prog(self, data):
        command = data[14]
        event = {"command": command}
        if command & 0x80:
            if command & 0x40:
                self.dhcp = True
            else:
                if command & 0x08:
                    self.ip, self.mask, self.gateway = self.defaults
                    self.dhcp = False
                if command & 0x10:
                    self.gateway = ip_text(data[26:30])
                if command & 0x04:
                    self.ip = ip_text(data[16:20])
                    self.dhcp = False
                if command & 0x02:
                    self.mask = ip_text(data[20:24])
        event.update({"ip": self.ip, "mask": self.mask, "gateway": self.gateway,
                      "dhcp": self.dhcp})
        return event


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ip", required=True, help="the node's address, reported in replies")
    parser.add_argument("--mask", default="255.255.255.0")
    parser.add_argument("--gateway", default="0.0.0.0")
    parser.add_argument("--mac", default="02:00:00:00:00:01")
    parser.add_argument("--short-name", default="Python Node")
    parser.add_argument("--long-name", default="Python Art-Net 4 test node")
    parser.add_argument("--net", type=int, default=0)
    parser.add_argument("--sub-net", type=int, default=0)
    parser.add_argument("--universe", type=int, action="append",
                        help="an output port's universe nibble (repeat for up to 4 ports)")
    parser.add_argument("--bind-index", type=int, default=1)
    parser.add_argument("--esta", type=lambda v: int(v, 0), default=0x7FF0)
    parser.add_argument("--oem", type=lambda v: int(v, 0), default=0x00FF)
    parser.add_argument("--bind", default="0.0.0.0",
                        help="address to bind; the wildcard also receives broadcasts")
    args = parser.parse_args()
    if not args.universe:
        args.universe = [0]

    node = Node(args)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind((args.bind, ARTNET_PORT))
    emit({"event": "ready", "ip": node.ip, "shortName": node.short_name})

    while True:
        data, (source, port) = sock.recvfrom(2048)
        if len(data) < 10 or data[:8] != ARTNET_ID or source == node.ip:
            continue
        opcode = struct.unpack_from("<H", data, 8)[0]
        if opcode == OP_POLL and len(data) >= 14:
            emit({"event": "ArtPoll", "from": source, "length": len(data)})
            sock.sendto(node.poll_reply(), (source, ARTNET_PORT))
        elif opcode == OP_ADDRESS and len(data) >= ADDRESS_SIZE:
            event = node.take_address(data)
            emit(dict(event="ArtAddress", **{"from": source, "length": len(data)}, **event))
            if not event.get("ignored"):
                sock.sendto(node.poll_reply(), (source, ARTNET_PORT))
        elif opcode == OP_IP_PROG and len(data) >= IP_PROG_SIZE:
            event = node.take_ip_prog(data)
            emit(dict(event="ArtIpProg", **{"from": source, "length": len(data)}, **event))
            sock.sendto(node.ip_prog_reply(), (source, ARTNET_PORT))
        else:
            emit({"event": "ignored", "from": source, "opcode": opcode, "length": len(data)})


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
