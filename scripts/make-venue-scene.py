#!/usr/bin/env python3
"""Writes the demo server's venue scene, app/demo/data/venue.json.

The scene is the simulated rig of the demo server: 15 devices on 10.42.0.0/24 (10 gateways,
each with two Art-Net ports that carry a chain of 10 RDM devices, and 5 native fixtures), four
device groups and five DMX generators; three devices also run a Sig-Net node. Everything is
derived from the tables below, so a rerun writes the same bytes; commit the output whenever this
script changes.

Usage: make-venue-scene.py [OUTPUT]   (default: app/demo/data/venue.json in this repository)
"""

import json
import pathlib
import sys
import uuid

SUBNET = "10.42.0."
MANUFACTURER = 0x7FF0  # our own ESTA manufacturer id, from E1.20's prototype range
# The Tolvex family's maker in the ESTA registry ("Havrel Lighting Inc."). The gateways announce
# it in their ArtPollReply, so the server's Tolvex probe finds them as it finds real nodes.
TOLVEX_MAKER = 0x22A6
UUID_NAMESPACE = uuid.UUID("5f0c2a6e-3b8d-4c1e-9a7f-0d4e6b2c8a10")
CHAIN_LENGTH = 10

# (id, label, model) in scene order; the first ten are gateways, the rest native fixtures.
GATEWAYS = [
    ("main-rack-node-a", "Main Rack Node A", "Marlix Node 2P Rack"),
    ("main-rack-node-b", "Main Rack Node B", "Marlix Node 2P Rack"),
    ("stage-left-node", "Stage Left Node", "Marlix Node 2P Truss"),
    ("stage-right-node", "Stage Right Node", "Marlix Node 2P Truss"),
    ("upstage-truss-node", "Upstage Truss Node", "Marlix Node 2P Truss"),
    ("downstage-truss-node", "Downstage Truss Node", "Marlix Node 2P Truss"),
    ("foh-bridge-node", "FOH Bridge Node", "Marlix Node 2P Truss"),
    ("balcony-rail-node", "Balcony Rail Node", "Marlix Node 2P Truss"),
    ("fly-gallery-node", "Fly Gallery Node", "Marlix Node 2P Rack"),
    ("dimmer-room-node", "Dimmer Room Node", "Marlix Node 2P Rack"),
]
# (id, label, model, the universe its one port listens to)
FIXTURES = [
    ("front-wash-left", "Front Wash Left", "Marlix Wash 19", 5),
    ("front-wash-right", "Front Wash Right", "Marlix Wash 19", 6),
    ("centre-spot", "Centre Spot", "Marlix Profile 600", 17),
    ("cyc-batten", "Cyc Batten", "Marlix Batten 12", 18),
    ("haze-unit", "Haze Unit", "Marlix Haze 1", 1),
]
OFFLINE_DEVICE = "haze-unit"
# The venue's Sig-Net nodes: (device label, endpoint label, endpoint universe, security mode).
# The secured ones share the demo manager's key set; the gateway speaks Sig-Net beside Art-Net.
SIGNET_NODES = {
    "stage-left-node": ("Stage Left Node", "Stage left DMX", 5, "secure"),
    "centre-spot": ("Centre Spot", "Spot control", 18, "secure"),
    "cyc-batten": ("Cyc Batten", "Batten control", 19, "open"),
}

GROUPS = [
    ("network-gateways", "Network Gateways", [g[0] for g in GATEWAYS]),
    ("stage-infrastructure", "Stage Infrastructure",
     ["stage-left-node", "stage-right-node", "upstage-truss-node", "downstage-truss-node",
      "fly-gallery-node"]),
    ("front-of-house", "Front of House",
     ["foh-bridge-node", "balcony-rail-node", "front-wash-left", "front-wash-right"]),
    ("native-fixtures", "Native Fixtures", [f[0] for f in FIXTURES]),
]

# The first Art-Net generator sends universe 5 and the first sACN generator universe 17: the
# demo dashboard's titles name them.
GENERATORS = [
    ("artnet", 5, {"type": "sine", "offset": 128, "amplitude": 100, "periodMs": 4000}),
    ("sacn", 17, {"type": "saw", "offset": 0, "amplitude": 255, "periodMs": 8000}),
    ("artnet", 6, {"type": "sine", "offset": 96, "amplitude": 80, "periodSeconds": 6}),
    ("sacn", 18, {"type": "constant", "value": 180}),
    ("artnet", 1, {"type": "saw", "offset": 20, "amplitude": 200, "periodMs": 2500}),
]


def ip(host):
    return SUBNET + str(host)


def mac(host):
    return "02:42:0A:2A:00:%02X" % host


def rdm_uid(device_id):
    return "%04x:%08x" % (MANUFACTURER, device_id)


def uid_object(device_id):
    return {"manufacturer": MANUFACTURER, "device_id": device_id}


def sensor_profile(index):
    """The sensor curve the demo gives device `index` (the same rule as the demo runtime's)."""
    return {
        "type": "saw" if index % 3 == 1 else "sine",
        "offset": 720 if index == 3 else 7 * index + 215,
        "amplitude": 4 * (index % 4) + 12,
        "periodMs": 15000 * index + 90000,
    }


def temperature_sensor(index):
    profile = sensor_profile(index)
    return {
        "number": 0,
        "type": 0,
        "unit": 1,
        "prefix": 0,
        "range_min": -100,
        "range_max": 200,
        "normal_min": 0,
        "normal_max": 500,
        "recorded_supported": 3,
        "description": "Temperature Warning" if index == 3 else "Temperature",
        "present_value": profile["offset"],
        "lowest_detected_value": 0,
        "highest_detected_value": 0,
        "recorded_value": 0,
        "simulation": {
            "type": "SAWTOOTH" if profile["type"] == "saw" else "SINE",
            "value": 0,
            "offset": profile["offset"],
            "amplitude": profile["amplitude"],
            "period_ms": profile["periodMs"],
            "phase_degrees": 0,
            "repeat": True,
            "interpolation": "LINEAR",
        },
    }


def downstream_chain(gateway, port):
    # 7ff0:001GP0KK: gateway G (1 to a), port P (1 or 2), device KK (01 to 0a).
    base = 0x00100000 | (gateway + 1) << 12 | (port + 1) << 8
    return [{"uid": uid_object(base + k + 1)} for k in range(CHAIN_LENGTH)]


def device(index, device_id, label, model, role, ports, tolvex):
    host = 10 + index
    entry = {
        "id": device_id,
        "label": label,
        "role": role,
        "ip": ip(host),
        "mac": mac(host),
        "rdmUid": rdm_uid(index + 1),
        "uiUuid": str(uuid.uuid5(UUID_NAMESPACE, "marlix-demo-venue/" + device_id)),
    }
    artnet = {"ports": ports}
    if tolvex:
        entry["tolvexId"] = 1001 + index
        artnet = {"esta_man_id": TOLVEX_MAKER, "ports": ports}
    entry["responderConfig"] = {
        "device": {
            "rdm": {
                "uid": uid_object(index + 1),
                "model_description": model,
                "manufacturer_label": "Marlix Demo",
                "software_version_label": "3.2.0" if tolvex else "1.8.4",
                "sensors": [temperature_sensor(index)],
            },
            "artnet": artnet,
        },
        "protocols": {"tolvex": {"enabled": tolvex}},
    }
    if device_id in SIGNET_NODES:
        device_label, endpoint_label, universe, security = SIGNET_NODES[device_id]
        entry["responderConfig"]["device"]["signet"] = {
            "device_label": device_label,
            "endpoint_label": endpoint_label,
            "endpoint_universe": universe,
        }
        entry["responderConfig"]["protocols"]["signet"] = {
            "enabled": True, "security_mode": security}
    return entry


def scene():
    devices = []
    for g, (device_id, label, model) in enumerate(GATEWAYS):
        ports = [{"universe": 2 * g + p, "rdm_devices": downstream_chain(g, p)} for p in range(2)]
        devices.append(device(g, device_id, label, model, "gateway", ports, True))
    for f, (device_id, label, model, universe) in enumerate(FIXTURES):
        index = len(GATEWAYS) + f
        ports = [{"universe": universe}]
        devices.append(device(index, device_id, label, model, "ethernet_fixture", ports, False))

    return {
        "version": 2,
        "id": "venue",
        "network": {
            "cidr": SUBNET + "0/24",
            "mask": "255.255.255.0",
            "serverIp": ip(1),
            "serverMac": mac(1),
            "conditions": {"latencyMs": 2, "jitterMs": 1, "lossRatio": 0.001},
            "offlineDeviceId": OFFLINE_DEVICE,
        },
        "devices": devices,
        "groups": [{"id": i, "name": n, "devices": d} for i, n, d in GROUPS],
        "dmxGenerators": [
            {"sourceIp": ip(200 + n), "protocol": protocol, "universe": universe,
             "waveform": waveform}
            for n, (protocol, universe, waveform) in enumerate(GENERATORS)
        ],
    }


def main(argv):
    if len(argv) > 2:
        sys.stderr.write(__doc__)
        return 2
    root = pathlib.Path(__file__).resolve().parent.parent
    output = pathlib.Path(argv[1]) if len(argv) == 2 else root / "app/demo/data/venue.json"
    text = json.dumps(scene(), indent=2, ensure_ascii=True) + "\n"
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_bytes(text.encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
