#!/usr/bin/python3
"""A plain HTTP file server with byte ranges, for measuring PDF.js as published against the reader: the files of
--root are served as they are, and those under --throttled (a path prefix) share one send rate of --kib-per-second,
as the seeder's upload limit is shared in the torrent bed.

  GET /<path>          the file, 206 for one "bytes=a-b" range (also "a-" and "-n"), else 200; Accept-Ranges bytes
  GET /__stats          {"<path>": {"requests": N, "bytes": N}} of the throttled files: bytes actually sent
  GET /__stats?reset=1  the same, then zeroed

Prints {"port": N} once listening on --ip (loopback, or an address of a namespace made by the caller); runs until
its standard input closes.
"""

import argparse
import http.server
import json
import mimetypes
import os
import sys
import threading
import time
import urllib.parse

SLICE = 16384
TYPES = {".mjs": "text/javascript", ".js": "text/javascript", ".wasm": "application/wasm", ".pdf": "application/pdf",
         ".html": "text/html; charset=utf-8"}


class Throttle:
    """One send rate shared by every connection; a slice waits for its turn."""

    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second
        self.lock = threading.Lock()
        self.free_at = time.monotonic()

    def wait(self, n):
        with self.lock:
            now = time.monotonic()
            start = max(self.free_at, now)
            self.free_at = start + n / self.rate
        if start > now:
            time.sleep(start - now)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--root", required=True)
    ap.add_argument("--throttled", default="/files/")
    ap.add_argument("--kib-per-second", type=int, default=1024)
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    throttle = Throttle(args.kib_per_second * 1024)
    stats, stats_lock = {}, threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body, kind="application/json"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            path = urllib.parse.unquote(url.path)
            if path == "/__stats":
                with stats_lock:
                    body = json.dumps(stats).encode()
                    if "reset=1" in url.query:
                        stats.clear()
                self.reply(200, body)
                return
            # Links under the root are followed (the bench links its files in); ".." is not.
            file = os.path.normpath(os.path.join(root, path.lstrip("/")))
            if not file.startswith(root + os.sep) or not os.path.isfile(file):
                self.reply(404, b"not found", "text/plain")
                return
            size = os.path.getsize(file)
            start, end, status = 0, size - 1, 200
            wanted = self.headers.get("Range")
            if wanted and wanted.startswith("bytes=") and "," not in wanted:
                first, _, last = wanted[6:].partition("-")
                if first:
                    start, end = int(first), min(int(last), size - 1) if last else size - 1
                elif last:
                    start = max(0, size - int(last))
                if start > end or start >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{size}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
            self.send_response(status)
            ext = os.path.splitext(file)[1]
            self.send_header("Content-Type", TYPES.get(ext) or mimetypes.guess_type(file)[0] or
                             "application/octet-stream")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(end - start + 1))
            self.send_header("Cache-Control", "no-store")
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self.end_headers()
            throttled = path.startswith(args.throttled)
            if throttled:
                with stats_lock:
                    stats.setdefault(path, {"requests": 0, "bytes": 0})["requests"] += 1
            with open(file, "rb") as f:
                f.seek(start)
                left = end - start + 1
                while left > 0:
                    data = f.read(min(SLICE, left))
                    if throttled:
                        throttle.wait(len(data))
                    try:
                        self.wfile.write(data)
                    except (BrokenPipeError, ConnectionResetError):
                        self.close_connection = True
                        return
                    left -= len(data)
                    if throttled:
                        with stats_lock:
                            stats.setdefault(path, {"requests": 0, "bytes": 0})["bytes"] += len(data)

    server = http.server.ThreadingHTTPServer((args.ip, args.port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_port}), flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
