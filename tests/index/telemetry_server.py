#!/usr/bin/env python3
"""A telemetry service stand-in for the tests: an HTTP or HTTPS server on a loopback address that
records every request it receives and answers with scripted status codes.

It prints one JSON line on stdout when it listens ({"port": ..., "ca_file": ...}) and then one
JSON line per request ({"method", "path", "headers", "body", "body_is_utf8", "status",
"time"}): header names lower-cased, the body decoded as UTF-8 (invalid bytes shown as U+FFFD
and "body_is_utf8" false), "time" in seconds on the monotonic clock. With --tls a self-signed
certificate is made with the openssl command in a temporary folder; its file is the CA file a
client must trust. It stops when its stdin closes.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def make_certificate(folder, subject_alt_names):
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=telemetry-test",
         "-addext", "subjectAltName=" + subject_alt_names],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def is_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--san", default="IP:127.0.0.1,DNS:localhost")
    parser.add_argument("--statuses", default="",
                        help="comma-separated status codes for the first requests; then 200")
    args = parser.parse_args()

    statuses = [int(code) for code in args.statuses.split(",") if code]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with lock:
                status = statuses.pop(0) if statuses else 200
                record = {
                    "method": self.command,
                    "path": self.path,
                    "headers": {name.lower(): value for name, value in self.headers.items()},
                    "body": body.decode("utf-8", errors="replace"),
                    "body_is_utf8": is_utf8(body),
                    "status": status,
                    "time": time.monotonic(),
                }
                sys.stdout.write(json.dumps(record) + "\n")
                sys.stdout.flush()
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *unused):
            pass

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    http.server.ThreadingHTTPServer.address_family = family
    server = http.server.ThreadingHTTPServer((args.host, 0), Handler)
    server.daemon_threads = True
    with tempfile.TemporaryDirectory() as folder:
        ca_file = ""
        if args.tls:
            ca_file, key = make_certificate(folder, args.san)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(ca_file, key)
            server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        sys.stdout.write(json.dumps({"port": server.server_address[1], "ca_file": ca_file}) + "\n")
        sys.stdout.flush()
        sys.stdin.read()  # the test closes our stdin (or ends) to stop us
        server.shutdown()


if __name__ == "__main__":
    main()
