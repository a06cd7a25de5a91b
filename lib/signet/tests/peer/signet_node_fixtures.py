#!/usr/bin/env python3
"""Node datagrams for the manager intake tests, written from the wire tables: the TLV payload
(u16 type, u16 length, value), the node URIs /sig-net/v1/<scope>/node/<TUID>/<endpoint>,
/node_beacon/<TUID> and /node_lost/<TUID>, and the datagram itself from signet_peer.py
(CoAP header, Uri-Path, options 2076 to 2236, HMAC-SHA-256 with python's hmac).

  signet_node_fixtures.py   print one case a line: NAME HEX [HEX ...]; every datagram but the
                            last primes the manager, the last is the one judged.
Keys: the citizen key of the accepted key set is bytes((5 + 7 * i) % 256 for i in 0..31).
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from signet_peer import datagram  # noqa: E402

NODE = "534947000001"
OWN = "7FF000000099"
KEY = bytes((5 + 7 * i) % 256 for i in range(32)).hex()
WRONG_KEY = bytes((77 + 7 * i) % 256 for i in range(32)).hex()


def tlv(tid, value):
    return struct.pack(">HH", tid, len(value)) + value


def text(s):
    return b"\x00" + s.encode()


def identity(tuid, soem=0x7FF00001, count=0):
    return bytes.fromhex(tuid) + struct.pack(">IH", soem, count)


def summary(tuid=NODE, name="Bar"):
    return (tlv(0x0002, identity(tuid)) + tlv(0x0605, text(name)) + tlv(0x0603, b"\x01") +
            tlv(0x0609, struct.pack(">I", 1)) + tlv(0x0602, struct.pack(">H", 2)))


def rdm_frame(pdl=0, bad=False):
    frame = bytearray(24 + pdl)
    frame[0:3] = bytes([0xCC, 0x01, 24 + pdl])
    frame[20] = 0x21
    frame[23] = pdl
    total = (sum(frame) + (1 if bad else 0)) & 0xFFFF
    return bytes(frame) + struct.pack(">H", total)


def node_message(payload, endpoint=0, tuid=NODE, scope="local", **fields):
    m = {"uri": "/sig-net/v1/%s/node/%s/%d" % (scope, tuid, endpoint), "mode": 0,
         "sender": tuid + "%04x" % endpoint, "session": 1, "seq": 1, "key": KEY,
         "mid": 0x2222, "payload": payload.hex()}
    m.update(fields)
    return m


def beacon(payload=None, **fields):
    if payload is None:
        payload = (tlv(0x0002, identity(NODE)) + tlv(0x0605, text("Fresh")) +
                   tlv(0x0609, struct.pack(">I", 1)) + tlv(0x0602, struct.pack(">H", 1)))
    m = {"uri": "/sig-net/v1/local/node_beacon/" + NODE, "mode": 0xFF, "sender": NODE + "0000",
         "key": KEY, "payload": payload.hex()}
    m.update(fields)
    return m


def lost(**fields):
    payload = (tlv(0x0002, identity(NODE)) + tlv(0x0603, b"\x01") +
               tlv(0x0609, struct.pack(">I", 1)) + tlv(0x0602, struct.pack(">H", 2)) +
               tlv(0x0606, b"\x00"))
    m = {"uri": "/sig-net/v1/local/node_lost/" + NODE, "mode": 0, "sender": NODE + "0000",
         "session": 1, "seq": 2, "key": KEY, "payload": payload.hex()}
    m.update(fields)
    return m


def padded(size):
    base = len(datagram(node_message(summary() + tlv(0x8123, b""))))
    return node_message(summary() + tlv(0x8123, b"A" * (size - base)))


def tod(page, count, uid, seq):
    value = bytes([page, count]) + bytes.fromhex("7FF0000000%02X" % uid)
    return node_message(tlv(0x0304, value), endpoint=1, seq=seq)


def cases():
    yield "size_1400", [padded(1400)]
    yield "size_1401", [padded(1401)]
    yield "parse_failed", [{"raw": "5002"}]
    yield "uri_failed", [node_message(summary(), uri="/sig-net/v1/local/nowhere")]
    yield "non_canonical", [node_message(summary(), uri="/sig-net/v1/local/node/5349470000ab/0")]
    yield "other_kind", [node_message(summary(), uri="/sig-net/v1/local/poll")]
    yield "own_traffic", [node_message(summary(OWN), tuid=OWN)]
    yield "beacon_accepted", [beacon()]
    yield "beacon_malformed", [beacon(tlv(0x0002, identity(NODE)))]
    yield "mode_mismatch", [node_message(summary(), mode=1, session=0, seq=0)]
    yield "bad_mac", [node_message(summary(), key=WRONG_KEY)]
    yield "manufacturer_code", [node_message(summary(), mfr=7)]
    yield "scope_rejected", [node_message(summary(), scope="stage")]
    yield "sender_mismatch", [node_message(summary(), sender=NODE + "0003")]
    yield "secured_beacon", [beacon(mode=0, session=1, seq=1)]
    yield "universe_only", [node_message(tlv(0x0203, struct.pack(">HBIH", 1, 1, 0, 1)))]
    yield "inconsistent", [node_message(tlv(0x0605, text("Bar")), endpoint=5)]
    yield "version_2", [node_message(summary().replace(tlv(0x0603, b"\x01"),
                                                       tlv(0x0603, b"\x02")))]
    yield "replayed", [node_message(summary()), node_message(summary())]
    yield "older_session", [node_message(summary(), session=2), node_message(summary())]
    yield "discovery", [node_message(summary())]
    yield "lost", [node_message(summary()), lost()]
    yield "two_tod_pages", [node_message(tlv(0x0304, b"\x01\x01") * 2, endpoint=1)]
    yield "tod_complete", [tod(1, 3, 1, 1), tod(2, 3, 2, 2), tod(3, 3, 3, 3)]
    yield "tod_gap", [tod(1, 3, 1, 1), tod(3, 3, 3, 2)]
    yield "tod_without_first", [tod(2, 3, 2, 1)]
    yield "rdm_responses", [node_message(tlv(0x0302, rdm_frame(2)) + tlv(0x0302, rdm_frame()) +
                                         tlv(0x0306, b"\x03\x01"), endpoint=2)]
    yield "rdm_bad_checksum", [node_message(tlv(0x0302, rdm_frame(0, True)), endpoint=2)]
    yield "rdm_queue_reversed", [node_message(tlv(0x0306, b"\x01\x03"), endpoint=2)]


def main():
    for name, messages in cases():
        print(name, " ".join(datagram(m).hex() for m in messages))


if __name__ == "__main__":
    main()
