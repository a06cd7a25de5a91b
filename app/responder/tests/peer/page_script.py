#!/usr/bin/env python3
"""Runs a JavaScript expression in a page opened by headless chromium and prints its value.

page_script.py URL EXPRESSION: opens URL, waits until the expression `ready` (default: the
document has loaded) holds, evaluates EXPRESSION (a promise is awaited) and prints the result
as JSON. Speaks the DevTools protocol over a plain socket, with no package beyond python3.
"""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request


def ws_connect(url):
    rest = url[len("ws://"):]
    hostport, path = rest.split("/", 1)
    host, port = hostport.split(":")
    sock = socket.create_connection((host, int(port)), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("websocket handshake failed")
        reply += chunk
    if b" 101 " not in reply.split(b"\r\n", 1)[0]:
        raise RuntimeError("websocket refused: " + reply.decode(errors="replace"))
    return sock, reply.split(b"\r\n\r\n", 1)[1]


def ws_send(sock, text):
    data = text.encode()
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(data) < 126:
        header += bytes([0x80 | len(data)])
    elif len(data) < 65536:
        header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
    else:
        header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


class Reader:
    def __init__(self, sock, buffered):
        self.sock, self.buffer = sock, buffered

    def take(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("websocket closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def message(self):
        payload = b""
        while True:
            first, second = self.take(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.take(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.take(8))[0]
            payload += self.take(length)
            if first & 0x80:
                return payload.decode()


def main():
    url, expression = sys.argv[1], sys.argv[2]
    ready = sys.argv[3] if len(sys.argv) > 3 else "document.readyState === 'complete'"
    profile = tempfile.mkdtemp(prefix="page-script-")
    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-port=0",
         f"--user-data-dir={profile}", url],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.time() + 15
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if time.time() > deadline:
                raise RuntimeError("chromium did not open its debugging port")
            time.sleep(0.1)
        port = open(port_file).read().split()[0]
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=5))
        page = next(t for t in targets if t.get("type") == "page")
        sock, buffered = ws_connect(page["webSocketDebuggerUrl"])
        reader = Reader(sock, buffered)
        ids = iter(range(1, 1 << 30))

        def evaluate(text):
            request_id = next(ids)
            ws_send(sock, json.dumps({"id": request_id, "method": "Runtime.evaluate", "params": {
                "expression": text, "awaitPromise": True, "returnByValue": True}}))
            while True:
                answer = json.loads(reader.message())
                if answer.get("id") == request_id:
                    result = answer.get("result", {})
                    if "exceptionDetails" in result:
                        raise RuntimeError(json.dumps(result["exceptionDetails"]))
                    return result.get("result", {}).get("value")

        while not evaluate(ready):
            if time.time() > deadline:
                raise RuntimeError("page not ready")
            time.sleep(0.1)
        print(json.dumps(evaluate(expression)))
    finally:
        browser.terminate()
        try:
            browser.wait(5)
        except subprocess.TimeoutExpired:
            browser.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
