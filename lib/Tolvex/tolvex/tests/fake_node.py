#!/usr/bin/env python3
"""A stand-in Tolvex node for tests: serves fixture pages by exact path and records every
request it receives as one JSON line.

Usage: fake_node.py --log FILE [--address 127.0.0.2] [--port 0] [--pages DIR]
                    [--base-path /web-api] [--only-base-path]
                    [--page PATH=FILE] [--reply PATH=TEXT] [--behave PATH=BEHAVIOUR] ...
                    [--keep-posts] [--alter KEY=VALUE] ...
                    [--fw-flag N] [--web-flag N] [--version-after-upload VERSION]

A GET of PATH (after the base path, when one is given) serves the file mapped with --page,
else DIR/PATH when that file exists, else 404. A POST answers "OK\\n" unless --reply gives
another text. BEHAVIOUR is one of 404, 401, 500 (that status), html (an HTML page with
status 200), stall (never answer) or close (close the connection without an answer).

With --keep-posts the node keeps what is posted: the fields of a POST to /save_setting
replace the members of the same name in /Setting.json, and those of a POST to /save_dmx_port,
/edit_cues or /save_network_port with "idx" N replace the members of the N-th entry of
/DMXPorts.json, /Cues.json or /NetPortsSet.json (members the page does not have are not
added); later GETs serve the changed page. --alter KEY=VALUE stores VALUE
whenever KEY is posted, as a node that keeps something else would.

Uploads (POST /upload.cgi) answer "OK". "/updatetips.html" serves a short HTML page and any
"/upload_info..." path the upload status: "upload_data=0" before the first upload, then
"upload_data=1&d_fwuploadflag=F&d_webuploadflag=W", where F is --fw-flag (default 1) once an
upload arrived and W is --web-flag (default 1) once a second one arrived (0 before). After the
first upload the node reboots: /index.json reports --version-after-upload as FirmwareVer when
that is given.

Each request line holds: method, path (as sent), headers, body_size, form (decoded
application/x-www-form-urlencoded pairs, in order) and parts (multipart/form-data parts, each
with its headers, name, filename, content_type, size, sha256 and, for a short UTF-8 part,
text). The line is written before the answer, so stalled and closed requests show too.
Prints "fake_node listening on ADDRESS:PORT" once it accepts connections.
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import sys
import threading
import time
import urllib.parse

HTML_PAGE = b"<html><head><title>Error</title></head><body><h1>Busy</h1></body></html>"


def split_mapping(text):
    path, sep, value = text.partition("=")
    if not sep or not path.startswith("/"):
        raise argparse.ArgumentTypeError("expected /PATH=VALUE, got " + text)
    return path, value


def header_params(value):
    """The parameters of a header value such as form-data; name="a"; filename="b"."""
    params = {}
    for match in re.finditer(r';\s*([A-Za-z0-9_-]+)=("((?:[^"\\]|\\.)*)"|[^;]*)', value):
        params[match.group(1).lower()] = (
            match.group(3) if match.group(3) is not None else match.group(2).strip())
    return params


def decode_multipart(body, content_type):
    boundary = header_params(content_type).get("boundary")
    if not boundary:
        return []
    delimiter = b"--" + boundary.encode("latin-1")
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        if chunk.endswith(b"\r\n"):
            chunk = chunk[:-2]
        head, _, data = chunk.partition(b"\r\n\r\n")
        headers = []
        for line in head.split(b"\r\n"):
            name, _, value = line.decode("utf-8", "replace").partition(":")
            headers.append([name.strip(), value.strip()])
        disposition = next((v for n, v in headers if n.lower() == "content-disposition"), "")
        params = header_params(disposition)
        part = {
            "headers": headers,
            "name": params.get("name"),
            "filename": params.get("filename"),
            "content_type": next((v for n, v in headers if n.lower() == "content-type"), None),
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
        }
        if len(data) <= 64:
            try:
                part["text"] = data.decode("utf-8")
            except UnicodeDecodeError:
                pass
        parts.append(part)
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # so that Expect: 100-continue is answered
    server_version = "FakeTolvexNode/1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_size": len(body),
            "form": [],
            "parts": [],
        }
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("application/x-www-form-urlencoded"):
            entry["form"] = [list(p) for p in urllib.parse.parse_qsl(
                body.decode("latin-1"), keep_blank_values=True, encoding="utf-8",
                errors="replace")]
        elif content_type.startswith("multipart/form-data"):
            entry["parts"] = decode_multipart(body, content_type)
        with self.server.log_lock:
            with open(self.server.options.log, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

    def page_path(self):
        base = self.server.options.base_path
        path = self.path
        if base and (path == base or path.startswith(base + "/")):
            return path[len(base):]
        if base and self.server.options.only_base_path:
            return None
        return path

    def answer(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def behave(self, behaviour):
        if behaviour == "stall":
            # Hold the connection until the client gives up or the server stops.
            while not self.server.stopping.wait(0.05):
                pass
            self.close_connection = True
        elif behaviour == "close":
            self.close_connection = True
        elif behaviour == "html":
            self.answer(200, HTML_PAGE, "text/html")
        elif behaviour.isdigit():
            self.answer(int(behaviour), b"status " + behaviour.encode())
        else:
            self.answer(500, b"unknown behaviour " + behaviour.encode())

    def page_file(self, path):
        options = self.server.options
        file = options.pages_map.get(path)
        if file is None and options.pages and "/" not in path[1:] and path != "/":
            candidate = os.path.join(options.pages, path[1:])
            if os.path.isfile(candidate):
                file = candidate
        return file

    def page_json(self, path):
        """The page as the node serves it now, or None."""
        state = self.server.state
        if path in state["kept"]:
            return state["kept"][path]
        file = self.page_file(path)
        if file is None:
            return None
        with open(file, "rb") as page:
            return json.loads(page.read())

    def keep(self, path, form):
        options = self.server.options
        fields = [(k, options.alter.get(k, v)) for k, v in form]
        listed = {"/save_dmx_port": "/DMXPorts.json", "/edit_cues": "/Cues.json",
                  "/save_network_port": "/NetPortsSet.json"}
        if path == "/save_setting":
            target, index = "/Setting.json", None
        elif path in listed:
            idx = dict(fields).get("idx", "")
            if not idx.isdigit() or int(idx) < 1:
                return
            target, index = listed[path], int(idx) - 1
        else:
            return
        try:
            page = self.page_json(target)
        except ValueError:
            return
        if not isinstance(page, dict):
            return
        data = page.get("data")
        if index is not None:
            if not isinstance(data, list) or index >= len(data):
                return
            data = data[index]
        if not isinstance(data, dict):
            return
        for key, value in fields:
            if key not in data:
                continue
            old = data[key]
            if isinstance(old, int) and not isinstance(old, bool) and re.fullmatch(r"-?\d+", value):
                data[key] = int(value)
            else:
                data[key] = value
        self.server.state["kept"][target] = page

    def upload_status(self):
        options = self.server.options
        uploads = self.server.state["uploads"]
        if uploads == 0:
            return "upload_data=0"
        fw = options.fw_flag
        web = options.web_flag if uploads >= 2 else 0
        return "upload_data=1&d_fwuploadflag=%d&d_webuploadflag=%d" % (fw, web)

    def handle_request(self):
        body = self.read_body()
        self.record(body)
        options = self.server.options
        path = self.page_path()
        if path is None:
            self.answer(404, b"not found")
            return
        if path in options.behaviours:
            self.behave(options.behaviours[path])
            return
        if path in options.replies:
            self.answer(200, options.replies[path].encode("utf-8"), "application/json")
            return
        with self.server.state_lock:
            if path == "/upload.cgi" and self.command == "POST":
                self.server.state["uploads"] += 1
                self.answer(200, b"OK\n")
                return
            if path == "/updatetips.html":
                self.answer(200, b"<html><body>Upgrading, please wait.</body></html>",
                            "text/html")
                return
            if path.startswith("/upload_info"):
                self.answer(200, self.upload_status().encode("ascii"), "text/plain")
                return
            if self.command == "POST":
                if options.keep_posts and self.headers.get("Content-Type", "").startswith(
                        "application/x-www-form-urlencoded"):
                    self.keep(path, urllib.parse.parse_qsl(
                        body.decode("latin-1"), keep_blank_values=True, encoding="utf-8",
                        errors="replace"))
                self.answer(200, b"OK\n")
                return
            rebooted = (path == "/index.json" and options.version_after_upload
                        and self.server.state["uploads"] > 0)
            if path in self.server.state["kept"] or (rebooted and self.page_file(path)):
                page = self.page_json(path)
                if rebooted and isinstance(page, dict) and isinstance(page.get("data"), dict):
                    page["data"]["FirmwareVer"] = options.version_after_upload
                self.answer(200, json.dumps(page).encode("utf-8"), "application/json")
                return
            file = self.page_file(path)
            if file is None:
                self.answer(404, b"not found")
                return
            with open(file, "rb") as served:
                self.answer(200, served.read(), "application/json")

    do_GET = handle_request
    do_POST = handle_request


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.2")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", required=True)
    parser.add_argument("--pages")
    parser.add_argument("--base-path", default="")
    parser.add_argument("--only-base-path", action="store_true")
    parser.add_argument("--page", type=split_mapping, action="append", default=[])
    parser.add_argument("--reply", type=split_mapping, action="append", default=[])
    parser.add_argument("--behave", type=split_mapping, action="append", default=[])
    parser.add_argument("--keep-posts", action="store_true")
    parser.add_argument("--alter", action="append", default=[])
    parser.add_argument("--fw-flag", type=int, default=1)
    parser.add_argument("--web-flag", type=int, default=1)
    parser.add_argument("--version-after-upload", default="")
    options = parser.parse_args()
    options.alter = dict(a.partition("=")[::2] for a in options.alter)
    options.pages_map = {}
    for path, file in options.page:
        if options.pages and not os.path.isabs(file):
            file = os.path.join(options.pages, file)
        options.pages_map[path] = file
    options.replies = dict(options.reply)
    options.behaviours = dict(options.behave)

    server = http.server.ThreadingHTTPServer((options.address, options.port), Handler)
    server.daemon_threads = True
    server.options = options
    server.log_lock = threading.Lock()
    server.state_lock = threading.Lock()
    server.state = {"kept": {}, "uploads": 0}
    server.stopping = threading.Event()
    address, port = server.server_address[:2]
    print("fake_node listening on %s:%d" % (address, port), flush=True)
    try:
        server.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()
        server.server_close()


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    main()
