#!/usr/bin/env python3
"""A small OpenAI-compatible model server for tests.

Serves GET /v1/models, POST /v1/chat/completions and POST /v1/completions
(with "stream": true as server-sent events), plus test helpers:

  POST /v1/echo     answers with the request as the server saw it:
                    {"method", "path", "headers": [[name, value], ...], "body"}
  GET  /stats       {"listings": <GET /v1/models so far>, "requests": <others>,
                     "aborted": <streams whose client went away>}

Options:
  --port N          port on 127.0.0.1 (0: any); "PORT <n>" is printed first
  --name NAME       put into every answer, to tell servers apart
  --models a,b      the model ids listed
  --chunks N        events of a streamed answer (before "[DONE]")
  --gate DIR        before event i (i >= 1) wait until DIR/chunk-<i> exists
                    (a client that goes away meanwhile counts as aborted)
  --close-stream    end streamed answers by closing instead of chunked encoding
  --listing-status  status of GET /v1/models (default 200)
  --listing-body    raw body of GET /v1/models instead of the model list

The model "fail-500" is answered with status 500 and an error body.
"""

import argparse
import json
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
STATS = {"listings": 0, "requests": 0, "aborted": 0}
STATS_LOCK = threading.Lock()


def count(key):
    with STATS_LOCK:
        STATS[key] += 1


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, value, extra=()):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, v in extra:
            self.send_header(name, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/v1/models":
            count("listings")
            if ARGS.listing_body is not None:
                body = ARGS.listing_body.encode()
                self.send_response(ARGS.listing_status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            data = [{"id": m, "object": "model", "owned_by": ARGS.name} for m in ARGS.models]
            self.send_json(ARGS.listing_status, {"object": "list", "data": data})
        elif self.path == "/stats":
            with STATS_LOCK:
                self.send_json(200, dict(STATS))
        else:
            self.send_json(404, {"error": "not found"})

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_POST(self):
        count("requests")
        raw = self.read_body()
        if self.path.split("?")[0] == "/v1/echo":
            self.send_json(200, {"method": self.command, "path": self.path,
                                 "headers": [[k, v] for k, v in self.headers.items()],
                                 "body": raw.decode("utf-8", "replace")})
            return
        try:
            req = json.loads(raw or b"{}")
        except ValueError:
            self.send_json(400, {"error": "bad json"})
            return
        model = req.get("model", "")
        if model == "fail-500":
            self.send_json(500, {"error": {"message": "the model broke", "server": ARGS.name}})
            return
        chat = self.path.startswith("/v1/chat/completions")
        if not chat and not self.path.startswith("/v1/completions"):
            self.send_json(404, {"error": "not found"})
            return
        if req.get("stream"):
            try:
                self.stream(model, chat)
            except (BrokenPipeError, ConnectionResetError):
                count("aborted")
                self.close_connection = True
            return
        text = "hello from " + ARGS.name
        if chat:
            choice = {"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}
            kind = "chat.completion"
        else:
            choice = {"index": 0, "text": text, "finish_reason": "stop"}
            kind = "text_completion"
        self.send_json(200, {"id": "cmpl-1", "object": kind, "created": int(time.time()), "model": model,
                             "choices": [choice],
                             "usage": {"prompt_tokens": 1, "completion_tokens": 3, "total_tokens": 4}})

    def stream(self, model, chat):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        if ARGS.close_stream:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()

        def emit(payload):
            data = ("data: " + payload + "\n\n").encode()
            if ARGS.close_stream:
                self.wfile.write(data)
            else:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        for i in range(ARGS.chunks):
            if ARGS.gate and i >= 1:
                gate = os.path.join(ARGS.gate, "chunk-%d" % i)
                deadline = time.time() + 60
                while not os.path.exists(gate) and time.time() < deadline:
                    # A client that goes away meanwhile ends the stream.
                    ready, _, _ = select.select([self.connection], [], [], 0.005)
                    if ready and self.connection.recv(1, socket.MSG_PEEK) == b"":
                        raise ConnectionResetError("the client went away")
            piece = "tok%d " % i
            if chat:
                choice = {"index": 0, "delta": {"content": piece}, "finish_reason": None}
                kind = "chat.completion.chunk"
            else:
                choice = {"index": 0, "text": piece, "finish_reason": None}
                kind = "text_completion"
            emit(json.dumps({"id": "cmpl-1", "object": kind, "created": int(time.time()), "model": model,
                             "choices": [choice]}))
        emit("[DONE]")
        if not ARGS.close_stream:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--name", default="fake")
    p.add_argument("--models", default="fake-model")
    p.add_argument("--chunks", type=int, default=3)
    p.add_argument("--gate")
    p.add_argument("--close-stream", action="store_true")
    p.add_argument("--listing-status", type=int, default=200)
    p.add_argument("--listing-body")
    ARGS = p.parse_args()
    ARGS.models = [m for m in ARGS.models.split(",") if m]
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
