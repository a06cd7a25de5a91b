#!/usr/bin/env python3
"""An independent HTTP/1.1 client (python's http.client and raw sockets, after RFC 9110 and
RFC 9112) against the test server's routes. Usage: http_client_checks.py PORT

The server under test offers: the client at /client (index.html, assets/app.js), GET "/" as a
redirect, POST /api/json (body cap 2 MiB) and nothing else under /api/.
Prints one line per check and exits 1 when any failed."""
import http.client
import json
import socket
import sys

PORT = int(sys.argv[1])
HOST = "127.0.0.1"
failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else ": " + detail))
    if not condition:
        failures.append(name)


def raw(request_bytes, read_limit=1 << 20, timeout=5):
    """Sends bytes on a fresh connection and returns (status, headers, body, closed)."""
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        s.sendall(request_bytes)
        data = b""
        closed = False
        while len(data) < read_limit:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                closed = True
                break
            data += chunk
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                lines = head.decode("latin-1").split("\r\n")
                headers = {k.strip().lower(): v.strip() for k, v in
                           (line.split(":", 1) for line in lines[1:])}
                length = int(headers.get("content-length", "0"))
                if len(rest) >= length and headers.get("connection") != "close":
                    break
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1]) if lines and lines[0] else 0
        headers = {k.strip().lower(): v.strip() for k, v in
                   (line.split(":", 1) for line in lines[1:] if ":" in line)}
        return status, headers, body, closed


# Several requests over one persistent connection.
conn = http.client.HTTPConnection(HOST, PORT, timeout=5)
conn.request("GET", "/")
r = conn.getresponse()
r.read()
check("GET / redirects to /client", r.status == 302 and r.getheader("Location") == "/client",
      "%d %s" % (r.status, r.getheader("Location")))
for path in ("/client", "/client/rigs/9/edit"):
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    check("GET %s gives the index" % path, r.status == 200 and b"<html>" in body,
          "%d %r" % (r.status, body[:60]))
conn.request("GET", "/client/assets/app.js")
r = conn.getresponse()
r.read()
check("an asset has its type", r.getheader("Content-Type", "").startswith("text/javascript"),
      str(r.getheader("Content-Type")))
check("an asset is not sniffed", r.getheader("X-Content-Type-Options") == "nosniff")
check("responses carry a Date", bool(r.getheader("Date")))
conn.request("POST", "/api/json", body=json.dumps({"a": 1}),
             headers={"Content-Type": "application/json"})
r = conn.getresponse()
check("a JSON POST is answered", r.status == 200 and json.loads(r.read()) == {"bytes": 8},
      str(r.status))
conn.request("GET", "/api/none")
r = conn.getresponse()
body = r.read()
check("an unknown API path is 404 with a JSON body",
      r.status == 404 and json.loads(body).get("code") == "server_error", "%d %r" % (r.status, body))
conn.request("GET", "/none")
r = conn.getresponse()
check("an unknown other path is 404 with no body", r.status == 404 and r.read() == b"")
conn.request("DELETE", "/api/json")
r = conn.getresponse()
r.read()
check("a wrong method is 405", r.status == 405, str(r.status))
conn.close()

# Host and Origin.
status, _, body, _ = raw(b"GET /client HTTP/1.1\r\nHost: evil.example:%d\r\n\r\n" % PORT)
check("a foreign Host is 421", status == 421 and b"host_not_allowed" in body, str(status))
status, _, _, _ = raw(b"GET /client HTTP/1.1\r\n\r\n")
check("a missing Host is 400", status == 400, str(status))
status, _, body, _ = raw(b"POST /api/json HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: "
                         b"http://evil.example\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 2\r\n\r\n{}" % PORT)
check("a foreign Origin's POST is 403", status == 403 and b"origin_not_allowed" in body,
      str(status))

# An answer before the body was read: sent with "Connection: close", and the client, which
# sends its whole body first, still reads it rather than a reset.
big = b"x" * (3 << 20)
status, headers, _, closed = raw(b"POST /api/json HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                 b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                                 % (PORT, len(big)) + big)
check("an oversized body is 413 with Connection: close",
      status == 413 and headers.get("connection") == "close" and closed,
      "%d %s closed=%s" % (status, headers.get("connection"), closed))

sys.exit(1 if failures else 0)
