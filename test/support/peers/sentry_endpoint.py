#!/usr/bin/env python3
"""A stand-in crash-report service on loopback for tests.

Records every request (method, target, headers, body length and, up to a limit, the body)
as one JSON line in the record file before it answers. PUT gets the artifact reply
{"url": ...} unless told otherwise; POST (envelopes) gets {}. Prints "listening PORT" once
it accepts connections.
"""
import argparse
import base64
import http.server
import json
import ssl
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--record", required=True)
parser.add_argument("--put-status", type=int, default=200)
parser.add_argument("--put-body", default=None, help="literal reply body for PUT")
parser.add_argument("--post-status", type=int, default=200)
parser.add_argument("--fail-names", default="", help="comma-separated; PUTs naming one get 500")
parser.add_argument("--stall", action="store_true", help="never answer")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--keep-body-limit", type=int, default=1 << 20)
args = parser.parse_args()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        kept = bytearray()
        received = 0
        while received < length:
            chunk = self.rfile.read(min(65536, length - received))
            if not chunk:
                break
            received += len(chunk)
            if received <= args.keep_body_limit:
                kept += chunk
        record = {
            "method": self.command,
            "target": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "length": received,
            "body": base64.b64encode(bytes(kept)).decode() if received <= args.keep_body_limit else None,
        }
        with lock, open(args.record, "a") as out:
            out.write(json.dumps(record) + "\n")
        if args.stall:
            time.sleep(3600)
        if self.command == "PUT":
            status = args.put_status
            target = self.path.split("?")[0]
            if any(name and target.endswith("/" + name) for name in args.fail_names.split(",")):
                status = 500
            body = args.put_body
            if body is None:
                body = json.dumps({"url": "https://artifacts.test" + self.path.split("?")[0]})
        else:
            status = args.post_status
            body = "{}"
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_PUT = do_POST = do_GET = handle_any

    def log_message(self, *unused):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("listening", server.server_address[1], flush=True)
server.serve_forever()
