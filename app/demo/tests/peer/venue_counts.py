#!/usr/bin/env python3
"""Counts what a venue scene holds, read with nothing but Python's json module.

Prints one line: gateways, native fixtures, downstream RDM devices, groups, DMX generators.
Usage: venue_counts.py SCENE
"""

import json
import sys

with open(sys.argv[1], encoding="utf-8") as file:
    scene = json.load(file)

roles = [device["role"] for device in scene["devices"]]
downstream = 0
for device in scene["devices"]:
    ports = device["responderConfig"]["device"]["artnet"]["ports"]
    for port in ports.values() if isinstance(ports, dict) else ports:
        downstream += len(port.get("rdm_devices", []))
print(roles.count("gateway"), roles.count("ethernet_fixture"), downstream, len(scene["groups"]),
      len(scene["dmxGenerators"]))
