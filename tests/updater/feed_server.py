#!/usr/bin/env python3
"""An https update site for the updater's tests: feeds and archives from a folder, and the
answers a real site can give (redirects, errors, HTML, oversized bodies, stalls, a trickle).

Usage: feed_server.py <folder> <cert.pem> <key.pem>; prints the port, serves until killed.
The first part of a path chooses the behaviour; the rest names a file in <folder>."""
import http.server
import os
import ssl
import sys
import time

folder, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=(), length=None):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length is not False:
            self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def stall(self):
        open(os.path.join(folder, "stalled"), "w").close()
        time.sleep(600)

    def do_GET(self):
        _, kind, rest = self.path.split("/", 2)
        name = os.path.basename(rest)
        path = os.path.join(folder, name)
        data = open(path, "rb").read() if os.path.isfile(path) else None
        port = self.server.server_address[1]
        if kind == "ok":
            self.send(200, data, [("Content-Type", "application/json")])
        elif kind == "redirect":
            self.send(302, headers=[("Location", f"https://127.0.0.1:{port}/ok/{rest}")])
        elif kind == "tohttp":
            self.send(302, headers=[("Location", f"http://127.0.0.1:{port}/ok/{rest}")])
        elif kind.startswith("s") and kind[1:].isdigit():
            self.send(int(kind[1:]), b"{}")
        elif kind == "html":
            self.send(200, b"<html><body>Manutenzione</body></html>", [("Content-Type", "text/html")])
        elif kind == "big":
            self.send(200, b" " * (2 << 20) + data)
        elif kind == "bigstream":
            self.send(200, b" " * (2 << 20) + data, length=False)
        elif kind == "stall":
            self.stall()
        elif kind == "lengthplus":
            self.send(200, data + b"12345")
        elif kind == "longstream":
            self.send(200, data + b"x" * (1 << 20), length=False)
        elif kind == "shortstream":
            self.send(200, data[:-1], length=False)
        elif kind == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i : i + 1])
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass  # the client gave up
        elif kind == "stallhalf":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.stall()
        else:
            self.send(404, b"not found")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
