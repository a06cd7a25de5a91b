#!/usr/bin/python3
import http.server, os, sys
args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
root = args["--writable-root"]
with open(os.path.join(root, "stub.pid"), "w") as f:
    f.write(str(os.getpid()))
class State(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        if os.environ.get("STUB_SENDS_TOKEN") == "1":
            self.send_header("X-Marlix-Readiness-Token", os.environ["MARLIX_DEMO_READINESS_TOKEN"])
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(b'{"mode": "demo"}')
    def log_message(self, *a):
        pass
http.server.HTTPServer((args["--listen-ip"], int(args["--listen-port"])), State).serve_forever()
