#!/usr/bin/env python3
"""Two secure Sig-Net level senders of one universe, paced at 44 Hz, built with the peer
tests' sender (lib/signet/tests/peer/signet_peer.py).

  signet_level_sender.py DEST UNIVERSE KEY_HEX BOTH_SECONDS ALONE_SECONDS

Sender A (TUID 0A0B0C0D0E01, endpoint 1) sends priority 150 and eight slots of 200; sender B
(TUID 0A0B0C0D0E02, endpoint 1) priority 100 and sixteen slots of 50. Both send for
BOTH_SECONDS, then A stops ("alone" is printed) and B goes on for ALONE_SECONDS.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "peer"))
import signet_peer  # noqa: E402


def tlv(tid, value):
    return tid.to_bytes(2, "big") + len(value).to_bytes(2, "big") + value


def message(dest, universe, key, sender, priority, levels, seq):
    return {"dest": dest, "uri": "/sig-net/v1/local/level/%d" % universe, "mode": 0,
            "sender": sender, "session": 1, "seq": seq, "key": key,
            "payload": (tlv(0x0102, bytes([priority])) + tlv(0x0101, levels)).hex()}


def main():
    dest, universe, key = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    both, alone = float(sys.argv[4]), float(sys.argv[5])
    s = signet_peer.open_socket(0)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    senders = [("0a0b0c0d0e010001", 150, bytes([200] * 8)),
               ("0a0b0c0d0e020001", 100, bytes([50] * 16))]
    seq = 0
    start = time.monotonic()
    announced = False
    while time.monotonic() - start < both + alone:
        seq += 1
        if time.monotonic() - start >= both:
            if not announced:
                print("alone", flush=True)
                announced = True
            active = senders[1:]
        else:
            active = senders
        for sender, priority, levels in active:
            m = message(dest, universe, key, sender, priority, levels, seq)
            s.sendto(signet_peer.datagram(m), (dest, 5683))
        time.sleep(1 / 44)
    print("done", flush=True)


if __name__ == "__main__":
    main()
