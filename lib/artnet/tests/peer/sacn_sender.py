#!/usr/bin/env python3
"""A small E1.31 (sACN) source for peer tests, laid out from ANSI E1.31-2018 section 4
(Table 4-1 data packet, Table 4-3 synchronization packet).

  sacn_sender.py data --universe 1 --cid 0a --priority 150 --sequence 1 --value 7 [--slots 512]
                      [--sync-address 0] [--options 0] [--interface 10.72.0.2]
  sacn_sender.py sync --sync-address 7 --sequence 1 [--cid 0a] [--interface 10.72.0.2]
  sacn_sender.py serve --control-port 9999 [--interface 10.72.0.2]

data and sync send one packet to the universe's multicast group 239.255.hi.lo, port 5568.
serve prints "ready" and then sends one packet per control datagram: a JSON object with the
same fields ("kind", "universe", "cid", "priority", ...), answering "sent" to its sender.
"""
import json
import argparse
import socket
import struct

ACN_SDT_MULTICAST_PORT = 5568
ACN_PACKET_IDENTIFIER = b"ASC-E1.17\x00\x00\x00"
VECTOR_ROOT_E131_DATA = 0x00000004
VECTOR_ROOT_E131_EXTENDED = 0x00000008
VECTOR_E131_DATA_PACKET = 0x00000002
VECTOR_E131_EXTENDED_SYNCHRONIZATION = 0x00000001
VECTOR_DMP_SET_PROPERTY = 0x02


def flags_and_length(length):
    return struct.pack("!H", 0x7000 | length)


def root_layer(vector, cid, rest_length):
    # Preamble size, postamble size, identifier, then the root PDU from its flags on.
    pdu_length = 2 + 4 + 16 + rest_length
    return (struct.pack("!HH", 0x0010, 0x0000) + ACN_PACKET_IDENTIFIER +
            flags_and_length(pdu_length) + struct.pack("!I", vector) + cid)


def data_packet(args):
    cid = bytes.fromhex(args.cid) * (16 // len(bytes.fromhex(args.cid)))
    values = bytes([args.value & 0xFF]) * args.slots
    dmp = (struct.pack("!BBHHH", VECTOR_DMP_SET_PROPERTY, 0xA1, 0x0000, 0x0001, len(values) + 1) +
           bytes([args.start_code]) + values)
    dmp_pdu = flags_and_length(2 + len(dmp)) + dmp
    name = b"marlix peer sender".ljust(64, b"\x00")
    framing = (struct.pack("!I", VECTOR_E131_DATA_PACKET) + name +
               struct.pack("!BHBBH", args.priority, args.sync_address, args.sequence & 0xFF,
                           args.options, args.universe))
    framing_pdu = flags_and_length(2 + len(framing) + len(dmp_pdu)) + framing + dmp_pdu
    return root_layer(VECTOR_ROOT_E131_DATA, cid, len(framing_pdu)) + framing_pdu, args.universe


def sync_packet(args):
    cid = bytes.fromhex(args.cid) * (16 // len(bytes.fromhex(args.cid)))
    framing = struct.pack("!IBHH", VECTOR_E131_EXTENDED_SYNCHRONIZATION, args.sequence & 0xFF,
                          args.sync_address, 0)
    framing_pdu = flags_and_length(2 + len(framing)) + framing
    return root_layer(VECTOR_ROOT_E131_EXTENDED, cid, len(framing_pdu)) + framing_pdu, \
        args.sync_address


def send(args):
    packet, universe = data_packet(args) if args.kind == "data" else sync_packet(args)
    group = "239.255.%d.%d" % (universe >> 8, universe & 0xFF)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    if args.interface:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.interface))
    sock.sendto(packet, (group, ACN_SDT_MULTICAST_PORT))
    sock.close()


def serve(parser, args):
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    control.bind(("0.0.0.0", args.control_port))
    print("ready", flush=True)
    while True:
        message, sender = control.recvfrom(65535)
        fields = json.loads(message.decode())
        command = parser.parse_args([fields.pop("kind")] + ["--interface", args.interface])
        for key, value in fields.items():
            setattr(command, key, value)
        send(command)
        control.sendto(b"sent", sender)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["data", "sync", "serve"])
    parser.add_argument("--control-port", type=int, default=9999)
    parser.add_argument("--universe", type=int, default=1)
    parser.add_argument("--cid", default="0a")
    parser.add_argument("--priority", type=int, default=100)
    parser.add_argument("--sequence", type=int, default=1)
    parser.add_argument("--value", type=int, default=0)
    parser.add_argument("--slots", type=int, default=512)
    parser.add_argument("--start-code", type=int, default=0)
    parser.add_argument("--sync-address", type=int, default=0)
    parser.add_argument("--options", type=int, default=0)
    parser.add_argument("--interface", default="")
    args = parser.parse_args()
    if args.kind == "serve":
        serve(parser, args)
    else:
        send(args)


if __name__ == "__main__":
    main()
