#!/usr/bin/env python3
"""Opens a responder's operational-keys.credential with its master.key, independently of the
responder's own code, and prints the 128-byte key block as hex (exit 1 when it does not open)."""
import pathlib
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

LABEL = b"Marlix Tamsel Sig-Net operational keys v1"

folder = pathlib.Path(sys.argv[1])
image = (folder / "operational-keys.credential").read_bytes()
master = (folder / "master.key").read_bytes()
if len(image) != 164 or image[:8] != b"TMSIG001" or len(master) != 32:
    sys.exit(1)
nonce, cipher, tag = image[8:20], image[20:148], image[148:164]
print(AESGCM(master).decrypt(nonce, cipher + tag, LABEL).hex())
