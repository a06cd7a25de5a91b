#!/usr/bin/env python3
"""The device, network and server route tables end to end over HTTP/1.1 (python's
http.client), against the test server of DeviceHttpPeerTest.
Usage: device_http_checks.py PORT PHASE ID READ_ONLY_ID UNKNOWN_ID
PHASE "main" runs the checks of a running device API, "paused" those of paused device
communication. Prints one line per check and exits 1 when any failed."""
import http.client
import json
import re
import sys

PORT = int(sys.argv[1])
PHASE, DEVICE, READ_ONLY, UNKNOWN = sys.argv[2:6]
RETRY = ("The Marlix server could not complete the request. Please retry. If the problem "
         "continues, restart Marlix.")
SETTINGS_REQUEST = "7c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else ": " + str(detail)))
    if not condition:
        failures.append(name)


def call(method, path, body=None, content_type="application/json"):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    headers = {}
    if body is not None:
        headers["Content-Type"] = content_type
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    data = response.read()
    kind = response.getheader("Content-Type") or ""
    conn.close()
    parsed = None
    if kind.startswith("application/json"):
        try:
            parsed = json.loads(data)
        except ValueError:
            parsed = "<unparsable>"
    return response.status, kind, parsed, data


def command(name, method, path, body, status, message=None):
    code, kind, parsed, raw = call(method, path, body)
    ok = (code == status and kind.startswith("application/json") and isinstance(parsed, dict)
          and parsed.get("status") == str(status) and "requestId" in parsed)
    if ok and message is not None:
        ok = parsed.get("message") == message
    check(name, ok, (code, kind, raw))
    return parsed


def message(name, method, path, body, status, text, content_type="application/json"):
    code, kind, parsed, raw = call(method, path, body, content_type)
    ok = (code == status and kind.startswith("application/json")
          and parsed == {"message": text, "status": status})
    check(name, ok, (code, kind, raw))


def refused(name, method, path, body, text_part, content_type="application/json"):
    code, kind, parsed, raw = call(method, path, body, content_type)
    ok = (code == 400 and isinstance(parsed, dict) and set(parsed) == {"message", "status"}
          and parsed["status"] == 400 and text_part in parsed["message"])
    check(name, ok, (code, kind, raw))


def empty_501(name, method, path, body=None):
    code, kind, parsed, raw = call(method, path, body)
    check(name, code == 501 and raw == b"", (code, kind, raw))


def main_phase():
    name = "/api/device/%s/device-name"
    reply = command("device name 200", "POST", name % DEVICE,
                    {"deviceName": "Spot", "protocol": "rdm"}, 200)
    check("device name request id is a UUID", bool(reply) and bool(UUID.match(reply["requestId"])),
          reply)
    command("non-UUID id 400", "POST", name % "not-a-uuid", {"deviceName": "Spot"}, 400,
            "Invalid uuid")
    command("unknown device 404", "POST", name % UNKNOWN, {"deviceName": "Spot"}, 404)
    command("read-only device 403", "POST", name % READ_ONLY, {"deviceName": "Spot"}, 403)
    command("no body reaches the operation", "POST", name % DEVICE, None, 400)

    refused("mistyped member", "POST", name % DEVICE, {"deviceName": 5}, "string")
    refused("mistyped protocol", "POST", name % DEVICE, {"deviceName": "x", "protocol": "RDM"},
            "RDM")
    refused("JSON without a JSON type", "POST", name % DEVICE, '{"deviceName":"x"}',
            "application/json", content_type="text/plain")
    refused("bad JSON", "POST", name % DEVICE, '{"deviceName":', "not valid JSON")
    refused("mistyped subnet mask", "POST", "/api/device/%s/ip-config" % DEVICE,
            {"ipMode": "static", "ipAddress": "10.0.0.9", "subnetMask": 24}, "string")

    enabled = "/api/server/interfaces/%s/enabled"
    refused("interfaces without enabled", "PUT", enabled % "3", None, "enabled")
    refused("interfaces with enabled as text", "PUT", enabled % "3", {"enabled": "true"},
            "boolean")
    code, kind, parsed, raw = call("PUT", enabled % "12abc", {"enabled": True})
    check("12abc reaches the handler as 12", code == 200 and parsed == {"index": 12,
                                                                        "enabled": True},
          (code, raw))
    message("index beyond 32 bits", "PUT", enabled % "99999999999", {"enabled": True}, 400,
            "index must be a 32-bit integer")
    message("index without a number", "PUT", enabled % "abc", {"enabled": True}, 400,
            "index must be a 32-bit integer")

    logs = "/api/device/%s/activity-logs"
    message("activity logs of an unknown device", "GET", logs % UNKNOWN, None, 404,
            "Device not found")
    message("activity logs of a non-UUID id", "GET", logs % "xyz", None, 400, "Invalid uuid")
    message("activity logs from a failing store", "GET", logs % DEVICE, None, 500, RETRY)
    code, kind, parsed, raw = call("GET", "/api/device/%s/cues" % DEVICE)
    check("cues of a device without a Tolvex record", code == 200 and parsed == {"cues": []},
          (code, raw))

    empty_501("device record 501", "GET", "/api/device/%s" % DEVICE)
    empty_501("detail view 501", "GET", "/api/device/%s/details" % DEVICE)
    empty_501("detail view of an unknown device 501", "GET", "/api/device/%s/details" % UNKNOWN)
    empty_501("firmware batch 501", "POST", "/api/server/tolvex/firmware-update-batch",
              {"deviceIds": []})
    empty_501("network default 501", "DELETE", "/api/network/groups/g1")
    code, kind, parsed, raw = call("GET", "/api/network/groups/g1")
    check("GET on the group path 405", code == 405, (code, raw))

    command("identify ON 400", "POST", "/api/device/%s/identify/ON" % DEVICE, None, 400,
            "Identify status must be on or off")

    tolvex = "/api/device/%s/tolvex" % DEVICE
    one = "Exactly one Tolvex property operation is required"
    command("tolvex without a member 400", "POST", tolvex, {}, 400, one)
    command("tolvex with two members 400", "POST", tolvex,
            {"runCue": {"cueNumber": 1}, "saveCue": {"cueNumber": 2}}, 400, one)
    refused("tolvex mistyped member", "POST", tolvex, {"runCue": {"cueNumber": "1"}}, "number")
    reply = command("tolvex settings 200", "POST", tolvex, {"settings": {"deviceName": "Spot"}},
                    200, "Command executed successfully")
    check("tolvex settings answers its request id",
          bool(reply) and reply.get("requestId") == SETTINGS_REQUEST, reply)


def paused_phase():
    command("paused 409", "POST", "/api/device/%s/device-name" % DEVICE, {"deviceName": "Spot"},
            409, "Device communication is paused for a firmware update")


main_phase() if PHASE == "main" else paused_phase()
sys.exit(1 if failures else 0)
