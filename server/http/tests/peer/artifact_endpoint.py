#!/usr/bin/env python3
"""An artifact endpoint for tests: accepts HTTP PUT, keeps each body in a folder under the
request path's last element, answers 200 with the stored size, or 500 for paths under /fail/.
Prints "port N ready" once it listens on 127.0.0.1."""

import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path.startswith("/fail/"):
            self.send_response(500)
            self.end_headers()
            return
        name = os.path.basename(self.path)
        with open(os.path.join(self.server.folder, name), "wb") as out:
            out.write(body)
        with open(os.path.join(self.server.folder, name + ".type"), "w") as out:
            out.write(self.headers.get("Content-Type", ""))
        reply = str(len(body)).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.folder = sys.argv[1]
    print("port %d ready" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
