#!/usr/bin/env python3
"""A minimal LLRP target (ANSI E1.33 section 5, LLRP; E1.20 for the RDM it answers).

usage: llrp_target.py INTERFACE UID_HEX CID_HEX LABEL

Answers probe requests whose UID range holds UID_HEX with a probe reply, and an RDM GET of
DEVICE_LABEL (0x0082) with an ACK carrying LABEL. Prints one line per message handled.
"""
import socket
import struct
import sys

LLRP_PORT = 5569
REQUEST_GROUP = "239.255.250.133"
RESPONSE_GROUP = "239.255.250.134"
ACN_PACKET_IDENTIFIER = b"ASC-E1.17\x00\x00\x00"
VECTOR_ROOT_LLRP = 0x0000000A
VECTOR_LLRP_PROBE_REQUEST = 0x00000001
VECTOR_LLRP_PROBE_REPLY = 0x00000002
VECTOR_LLRP_RDM_CMD = 0x00000003
VECTOR_PROBE_REQUEST_DATA = 0x01
VECTOR_PROBE_REPLY_DATA = 0x01
VECTOR_RDM_CMD_RDM_DATA = 0xCC
LLRP_COMPONENT_TYPE_RPT_DEVICE = 0x00
E120_SC_RDM = 0xCC
E120_GET_COMMAND = 0x20
E120_GET_COMMAND_RESPONSE = 0x21
E120_RESPONSE_TYPE_ACK = 0x00
E120_DEVICE_LABEL = 0x0082


def flags_length(length):
    return bytes([0xF0 | ((length >> 16) & 0x0F), (length >> 8) & 0xFF, length & 0xFF])


def llrp_message(sender_cid, vector, destination_cid, transaction, inner):
    llrp_body = struct.pack(">I", vector) + destination_cid + struct.pack(">I", transaction) + inner
    llrp_pdu = flags_length(len(llrp_body) + 3) + llrp_body
    root_body = struct.pack(">I", VECTOR_ROOT_LLRP) + sender_cid + llrp_pdu
    root_pdu = flags_length(len(root_body) + 3) + root_body
    return struct.pack(">HH", 16, 0) + ACN_PACKET_IDENTIFIER + root_pdu


def pdu_length(data, offset):
    return ((data[offset] & 0x0F) << 16) | (data[offset + 1] << 8) | data[offset + 2]


def rdm_label_ack(request, uid, label):
    # request: the RDM message without its start code (sub-start code first).
    destination = request[8:14]  # the requester's source UID
    body = bytes([0x01, 24 + len(label)]) + destination + uid
    body += bytes([request[14], E120_RESPONSE_TYPE_ACK, 0x00]) + request[17:19]
    body += bytes([E120_GET_COMMAND_RESPONSE]) + struct.pack(">H", E120_DEVICE_LABEL)
    body += bytes([len(label)]) + label
    checksum = (E120_SC_RDM + sum(body)) & 0xFFFF
    return body + struct.pack(">H", checksum)


def main():
    interface, uid_hex, cid_hex, label = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    uid = bytes.fromhex(uid_hex)
    cid = bytes.fromhex(cid_hex)
    label = label.encode()
    index = socket.if_nametoindex(interface)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", LLRP_PORT))
    # By interface index, so that a new address on the interface changes nothing here.
    membership = struct.pack("=4s4si", socket.inet_aton(REQUEST_GROUP), b"\0" * 4, index)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                    struct.pack("=4s4si", b"\0" * 4, b"\0" * 4, index))
    print("ready", flush=True)
    while True:
        data, source = sock.recvfrom(2048)
        if len(data) < 66 or data[4:16] != ACN_PACKET_IDENTIFIER:
            continue
        if struct.unpack(">I", data[19:23])[0] != VECTOR_ROOT_LLRP:
            continue
        sender = data[23:39]
        vector = struct.unpack(">I", data[42:46])[0]
        transaction = struct.unpack(">I", data[62:66])[0]
        if vector == VECTOR_LLRP_PROBE_REQUEST and len(data) >= 84:
            if data[69] != VECTOR_PROBE_REQUEST_DATA or not data[70:76] <= uid <= data[76:82]:
                continue
            inner_body = bytes([VECTOR_PROBE_REPLY_DATA]) + uid + b"\x02\x00\x5e\x01\x02\x03"
            inner_body += bytes([LLRP_COMPONENT_TYPE_RPT_DEVICE])
            inner = flags_length(len(inner_body) + 3) + inner_body
            reply = llrp_message(cid, VECTOR_LLRP_PROBE_REPLY, sender, transaction, inner)
            sock.sendto(reply, (RESPONSE_GROUP, LLRP_PORT))
            print("probe %d from %s" % (transaction, source[0]), flush=True)
        elif vector == VECTOR_LLRP_RDM_CMD and len(data) >= 70 + 25:
            if data[69] != VECTOR_RDM_CMD_RDM_DATA or pdu_length(data, 66) + 66 > len(data):
                continue
            request = data[70:66 + pdu_length(data, 66)]
            if data[46:62] != cid or request[19] != E120_GET_COMMAND:
                continue
            if struct.unpack(">H", request[20:22])[0] != E120_DEVICE_LABEL:
                continue
            answer = rdm_label_ack(request, uid, label)
            inner = flags_length(len(answer) + 4) + bytes([VECTOR_RDM_CMD_RDM_DATA]) + answer
            reply = llrp_message(cid, VECTOR_LLRP_RDM_CMD, sender, transaction, inner)
            sock.sendto(reply, (RESPONSE_GROUP, LLRP_PORT))
            print("rdm %d from %s" % (transaction, source[0]), flush=True)


if __name__ == "__main__":
    main()
