#!/usr/bin/env python3
"""A stand-in for the daemon's control API, for command-line tests.

Serves canned replies from a JSON file and records every request.

    fake_control.py RESPONSES LOG PORT_FILE TOKEN

RESPONSES is an object keyed by "METHOD /path?query"; each value is one
reply or a list of replies served in turn (the last one repeats). A reply
is {"status": 200, "json": <value>} or {"status": 400, "body": "raw text"}
or {"status": 400, "body_hex": "ff00"}, or for a WebSocket upgrade
{"websocket": {"send_hex": ["0230", ...], "close": "answer" or "first"}}:
after the 101 each hex text goes out as one binary message; with "first" a
close frame follows, with "answer" the client's close is answered; either
way the TCP connection is then held open until the client drops it (a peer
that never ends the connection). A request with another bearer token
gets 401 {"error": "missing or invalid token"}; an unknown route gets 404
with an empty body; GET /v1/status answers {} unless it is listed.

Each request is appended to LOG as one JSON line: method, path,
authorization header, content-type header and body text. The bound port
(127.0.0.1, chosen by the system) is written to PORT_FILE once listening.
"""
import base64
import hashlib
import http.server
import json
import os
import sys
import threading

responses_path, log_path, port_file, token = sys.argv[1:5]
with open(responses_path) as f:
    responses = json.load(f)
served = {}
lock = threading.Lock()


def ws_frame(opcode, data):
    head = bytes([0x80 | opcode])
    if len(data) < 126:
        head += bytes([len(data)])
    elif len(data) < 65536:
        head += bytes([126]) + len(data).to_bytes(2, "big")
    else:
        head += bytes([127]) + len(data).to_bytes(8, "big")
    return head + data


def ws_read_opcode(rfile):
    """Reads one frame and gives its opcode; None at the end of the stream."""
    head = rfile.read(2)
    if len(head) < 2:
        return None
    length = head[1] & 0x7F
    if length == 126:
        length = int.from_bytes(rfile.read(2), "big")
    elif length == 127:
        length = int.from_bytes(rfile.read(8), "big")
    if head[1] & 0x80:
        rfile.read(4)
    rfile.read(length)
    return head[0] & 0x0F


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def serve_websocket(self, spec):
        key = self.headers.get("sec-websocket-key", "")
        digest = hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
        self.wfile.write(("HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                          f"sec-websocket-accept: {base64.b64encode(digest).decode()}\r\n\r\n").encode())
        for message in spec.get("send_hex", []):
            self.wfile.write(ws_frame(0x2, bytes.fromhex(message)))
        if spec.get("close") == "first":
            self.wfile.write(ws_frame(0x8, b""))
        while True:
            opcode = ws_read_opcode(self.rfile)
            if opcode is None:
                break
            if opcode == 0x8:
                if spec.get("close") != "first":
                    self.wfile.write(ws_frame(0x8, b""))
                while self.rfile.read(1):
                    pass
                break
        self.close_connection = True

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        key = f"{self.command} {self.path}"
        with lock:
            with open(log_path, "a") as log:
                log.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "authorization": self.headers.get("authorization"),
                    "content_type": self.headers.get("content-type"),
                    "body": body,
                }) + "\n")
            if self.headers.get("authorization") != f"Bearer {token}":
                reply = {"status": 401, "json": {"error": "missing or invalid token"}}
            elif key in responses:
                entry = responses[key]
                if isinstance(entry, list):
                    n = served.get(key, 0)
                    served[key] = n + 1
                    reply = entry[min(n, len(entry) - 1)]
                else:
                    reply = entry
            elif key == "GET /v1/status":
                reply = {"status": 200, "json": {}}
            else:
                reply = {"status": 404, "body": ""}
        if "websocket" in reply:
            self.serve_websocket(reply["websocket"])
            return
        if "json" in reply:
            data = json.dumps(reply["json"], separators=(",", ":")).encode()
        elif "body_hex" in reply:
            data = bytes.fromhex(reply["body_hex"])
        else:
            data = reply.get("body", "").encode()
        self.send_response(reply.get("status", 200))
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PATCH = do_DELETE = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, port_file)
server.serve_forever()
