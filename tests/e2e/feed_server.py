#!/usr/bin/env python3
"""A stand-in update feed for the tests and benchmarks: serves the files of a
folder over HTTP on 127.0.0.1, on a free port.

usage: feed_server.py FOLDER PORT-FILE [CERT-FILE KEY-FILE]

With a certificate and its key it serves HTTPS. The port is written to
PORT-FILE once the server listens. A missing file is
answered 404; file bodies go out with sendfile, so the server is never what a
download waits for. A request for NAME.stall, where NAME is a file, stalls:
the reply declares NAME's whole length, sends its first half and then nothing
more, as a server that stops sending midway.
"""
import functools
import http.server
import os
import ssl
import sys
import time


STALL_SUFFIX = ".stall"
STALL_SECONDS = 600


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.endswith(STALL_SUFFIX):
            self.stall(self.translate_path(self.path[: -len(STALL_SUFFIX)]))
            return
        super().do_GET()

    def stall(self, path):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        time.sleep(STALL_SECONDS)

    def copyfile(self, source, outputfile):
        outputfile.flush()
        self.connection.sendfile(source)

    def end_headers(self):
        self.send_header("Connection", "close")
        super().end_headers()

    def log_message(self, format, *args):
        pass


def main():
    folder, port_file = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
    if len(sys.argv) == 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
