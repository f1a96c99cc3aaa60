#!/usr/bin/python3
"""The media preview end to end: `quillbarrow serve` against a real libtorrent seeder and an HTTP tracker, all on
the loopback of a network namespace made here (the engine's DHT then has nowhere to go).

Checks: the start-up purge of leftover data, inspection (paths as the engine stores them, also for an info
dictionary whose paths leave its folder), the engine's start event, the Range table with HEAD
parity and no compression, the cross-site refusal, a client giving up on a torrent nobody seeds yet and the next
client getting it once a seeder appears, the first piece of bytes=0- sent while later pieces never come, 429 for
the 33rd stream of a stalled torrent, the look-ahead bound of a short read of a 40 MiB file, stream links (Range,
403 texts, expiry, a read right after a reap, ten times in a row), the idle reaper, inspection from the bootstrap
cache after a restart, and a SIGTERM with an active stream ending the process with status 0 in 15 s.

Exit status 0 on success, 1 on failure, 77 when this machine cannot host the bed (not root, no `ip netns`, no
python3-libtorrent), which is a failure when CI=true. Every process started here is ended by its id and the
namespace is deleted on every way out.
"""

import argparse
import functools
import http.client
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDER = os.path.join(HERE, "preview_seeder.py")
IP = "127.0.0.1"


sys.path.insert(0, os.path.join(HERE, "..", "..", "support", "python"))
from bed_support import Failed, check, wait_for  # noqa: E402
import bed_support  # noqa: E402

free_port = functools.partial(bed_support.free_port, IP)


class Server:
    def __init__(self, exe, work, port, env_extra, log_name, prefix=()):
        """`prefix`: a command that runs the server, such as one that changes its user."""
        self.port = port
        self.log_path = os.path.join(work, log_name)
        config = os.path.join(work, "quillbarrow.toml")
        with open(config, "w") as f:
            f.write(f'[server]\nbind = "{IP}:{port}"\nrequests_per_minute = 1000000\nburst = 1000000\n'
                    f'[database]\npath = "{work}/q.db"\n[preview]\ndata_dir = "{work}/preview"\n')
        env = dict(os.environ)
        env.update(env_extra)
        env["NO_COLOR"] = "1"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([*prefix, exe, "--config", config, "serve"], stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env)
        wait_for("the server to listen", lambda: "quillbarrow listening" in self.text() or self.proc.poll() is not None,
                 60)
        check(self.proc.poll() is None, f"server exited at start:\n{self.text()}")

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def request(self, method, target, headers=None, body=None, timeout=120):
        c = http.client.HTTPConnection(IP, self.port, timeout=timeout)
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data

    def get(self, target, headers=None, timeout=120):
        return self.request("GET", target, headers, timeout=timeout)


def q(**params):
    return urllib.parse.urlencode(params)


def read_disk(path, start=0, end=None):
    with open(path, "rb") as f:
        data = f.read()
    return data[start:end]


def start_seeder(folder, *extra):
    """The seeder, its torrents made under `folder`, once it is ready: (process, the description it printed)."""
    proc = subprocess.Popen(["/usr/bin/python3", SEEDER, "--dir", folder, "--watch-stdin", *extra],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline()
    if not line:
        stop_seeder(proc)
        raise Failed(f"the seeder of {folder} did not start")
    return proc, json.loads(line)


def stop_seeder(proc):
    proc.stdin.close()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_bed(exe, work):
    seeder, bed = start_seeder(os.path.join(work, "seed"), "--ip", IP)
    try:
        run_server_checks(exe, work, bed)
    finally:
        stop_seeder(seeder)


def run_server_checks(exe, work, bed):
    t = bed["torrents"]
    tracker = bed["tracker"]

    def magnet(key, with_tracker=True):
        m = "magnet:?xt=urn:btih:" + t[key]["info_hash"]
        return m + "&" + q(tr=tracker) if with_tracker else m

    # Leftovers of an earlier run: only the 40-hex directory goes.
    data = os.path.join(work, "preview")
    outside = os.path.join(work, "outside")
    os.makedirs(os.path.join(data, "AB" * 20, "sub"))
    with open(os.path.join(data, "AB" * 20, "sub", "piece"), "w") as f:
        f.write("old")
    os.makedirs(os.path.join(data, "c" * 39))
    with open(os.path.join(data, "d" * 40), "w") as f:
        f.write("file")
    os.makedirs(outside)
    with open(os.path.join(outside, "keep"), "w") as f:
        f.write("keep")
    os.symlink(outside, os.path.join(data, "e" * 40))

    port = free_port()
    env = {"QUILLBARROW_PREVIEW_IDLE_TIMEOUT_SECONDS": "2", "QUILLBARROW_PREVIEW_TOKEN_TTL_SECONDS": "120"}
    server = Server(exe, work, port, env, "serve1.log")
    try:
        log = server.text()
        check(not os.path.exists(os.path.join(data, "AB" * 20)), "the 40-hex directory was not purged")
        check(os.path.isdir(os.path.join(data, "c" * 39)), "the 39-hex directory was removed")
        check(os.path.isfile(os.path.join(data, "d" * 40)), "the 40-hex file was removed")
        check(os.path.islink(os.path.join(data, "e" * 40)), "the 40-hex link was removed")
        check(os.path.isfile(os.path.join(outside, "keep")), "a file behind the link was removed")
        check(log.count("purged leftover stream data from previous run") == 1 and "AB" * 20 in log,
              "one purge event naming the directory")
        check("idle_timeout_seconds=2" in log and "uploads_disabled=true" in log, "the ready event")

        # Inspection.
        status, headers, body = server.get("/preview/api/inspect?" + q(source=magnet("multi")))
        check(status == 200, f"inspect: {status} {body!r}")
        inspected = json.loads(body)
        check(inspected["name"] == t["multi"]["name"] and inspected["info_hash"] == t["multi"]["info_hash"],
              f"inspect names: {inspected}")
        check([(f["path"], f["size"]) for f in inspected["files"]] ==
              [(f["path"], f["size"]) for f in t["multi"]["files"]], f"inspect files: {inspected}")
        types = {f["path"]: f["content_type"] for f in inspected["files"]}
        check(types["cover.jpg"] == "image/jpeg" and types["01 - Intro.flac"] == "audio/flac", f"types {types}")
        check("cached_metadata=false" in server.text(), "metadata from peers")

        # The engine started with the first torrent. (Whether anything gets in: preview_network_bed_test.py.)
        check("preview torrent engine started listen_interfaces=0.0.0.0:0,[::]:0 incoming_connections=refused"
              in server.text(), "the engine's start event")

        # An info dictionary whose paths leave its folder: listed, titled and named as the engine stores them.
        hostile = t["hostile"]
        status, _, body = server.get("/api/inspect?" + q(source=magnet("hostile")))
        check(status == 200, f"hostile inspect: {status} {body!r}")
        listed = [(f["path"], f["size"]) for f in json.loads(body)["files"]]
        check(listed == [(f["path"], f["size"]) for f in hostile["files"]], f"hostile paths {listed}")
        for k, f in enumerate(hostile["files"]):
            status, h, body = server.get("/stream?" + q(source=magnet("hostile"), file=k))
            check(status == 200 and body == read_disk(f["disk"]), f"hostile file {k}: {status}")
            name = f["path"].rsplit("/", 1)[-1]
            check(h.get("content-disposition") == f'attachment; filename="{name}"', f"hostile name {h}")
        status, _, body = server.request("POST", "/api/external-stream?" + q(source=magnet("hostile"), file=0))
        check(status == 200 and json.loads(body)["title"] == hostile["files"][0]["path"], f"hostile title {body!r}")

        # The Range table against the seeder's own bytes.
        ids = {f["path"]: f["id"] for f in inspected["files"]}
        disk = {f["path"]: f["disk"] for f in t["multi"]["files"]}
        flac = disk["01 - Intro.flac"]
        size = os.path.getsize(flac)
        src = q(source=magnet("multi"), file=ids["01 - Intro.flac"])
        cases = [
            (None, 200, None, read_disk(flac)),
            ("bytes=0-", 206, f"bytes 0-{size - 1}/{size}", read_disk(flac)),
            ("bytes=-500", 206, f"bytes {size - 500}-{size - 1}/{size}", read_disk(flac, size - 500)),
            ("bytes=16380-16390", 206, f"bytes 16380-16390/{size}", read_disk(flac, 16380, 16391)),
            ("bytes=100-99999999", 206, f"bytes 100-{size - 1}/{size}", read_disk(flac, 100)),
            (f"bytes={size}-", 416, None, f"range is outside file of {size} bytes".encode()),
            ("bytes=5-1", 416, None, f"range is outside file of {size} bytes".encode()),
            ("bytes=0-1,4-5", 400, None, b"multiple ranges are not supported"),
            ("Bytes=0-1", 400, None, b"only bytes ranges are supported"),
            ("bytes=-0", 400, None, b"range cannot be empty"),
            ("bytes=x-1", 400, None, b"invalid range start"),
        ]
        for rng, want_status, want_range, want_body in cases:
            for prefix in ("", "/preview"):
                headers = {"Accept-Encoding": "gzip"}
                if rng:
                    headers["Range"] = rng
                status, h, body = server.get(f"{prefix}/stream?{src}", headers)
                check(status == want_status, f"{rng}: status {status} {body[:200]!r}")
                check(h.get("content-range") == want_range, f"{rng}: content-range {h.get('content-range')}")
                check(body == want_body, f"{rng}: body differs ({len(body)} bytes)")
                check("content-encoding" not in h, f"{rng}: compressed")
                hs, hh, hb = server.request("HEAD", f"{prefix}/stream?{src}", headers)
                check(hs == status and hb == b"", f"{rng}: HEAD {hs}")
                for name in ("content-length", "content-range", "content-type", "accept-ranges"):
                    check(hh.get(name) == h.get(name), f"{rng}: HEAD {name} {hh.get(name)} != {h.get(name)}")
        empty = q(source=magnet("multi"), file=ids["empty.txt"])
        check(server.get("/stream?" + empty)[2] == b"cannot stream an empty file", "empty file")
        status, h, body = server.get("/stream?" + q(source=magnet("multi"), file=ids["docs/read me!.txt"]))
        check(status == 200 and h.get("content-disposition") == 'attachment; filename="read me.txt"', f"{h}")
        check(body == read_disk(disk["docs/read me!.txt"]), "text body")

        # Cross-site requests are refused, same-origin ones pass.
        status, _, body = server.get("/stream?" + src, {"Sec-Fetch-Site": "cross-site", "Range": "bytes=0-1"})
        check(status == 403 and body == b"cross-site preview requests are refused", f"cross-site {status}")
        status, _, _ = server.get("/stream?" + src, {"Sec-Fetch-Site": "same-origin", "Range": "bytes=0-1"})
        check(status == 206, f"same-origin {status}")

        # A client gives up on a torrent whose tracker knows no peer yet; the next client takes the torrent over at
        # once and gets it when a seeder appears while it waits.
        late = "/api/inspect?" + q(source=magnet("late"))
        try:
            server.get(late, timeout=3)
            raise Failed("the first inspection of the unseeded torrent answered")
        except TimeoutError:
            pass
        second = []
        waiter = threading.Thread(target=lambda: second.append(server.get(late, timeout=120)), daemon=True)
        waiter.start()
        time.sleep(1)
        with urllib.request.urlopen(tracker.replace("/announce", "/seed/late"), timeout=10) as r:
            check(r.status == 204, "the seeder did not take the late torrent")
        waiter.join(130)
        check(second, "the second inspection did not end")
        status, _, body = second[0]
        check(status == 200 and json.loads(body)["name"] == t["late"]["name"], f"second inspection: {status} {body!r}")

        # bytes=0- against a seeder that has only the first four pieces: those are sent as they come.
        partial = t["partial"]["files"][0]["disk"]
        c = http.client.HTTPConnection(IP, server.port, timeout=60)
        c.request("GET", "/stream?" + q(source=magnet("partial"), file=0), headers={"Range": "bytes=0-"})
        r = c.getresponse()
        check(r.status == 206, f"partial: {r.status}")
        check(r.read(65536) == read_disk(partial, 0, 65536), "partial: the pieces the seeder has")
        c.close()

        # A short read of the 40 MiB file fetches the look-ahead and little more.
        big = q(source=magnet("big"), file=0)
        big_disk = t["big"]["files"][0]["disk"]

        def settled_progress():
            last = [None, 0]

            def stable():
                s, _, b = server.get("/api/status?" + big)
                if s != 200:
                    return None
                p = json.loads(b)["stats"]["progress_bytes"]
                if p == last[0]:
                    last[1] += 1
                else:
                    last[0], last[1] = p, 0
                return (p,) if last[1] >= 10 else None

            return wait_for("the big file's progress to settle", stable, 60)[0]

        status, _, body = server.get("/stream?" + big, {"Range": "bytes=0-16383"})
        check(status == 206 and body == read_disk(big_disk, 0, 16384), f"big: 16 KiB read {status}")
        progress = settled_progress()
        check(0 < progress <= 8 * 1024 * 1024 + 16384, f"a 16 KiB read downloaded {progress} bytes")

        # An open range whose reader stops after 16 KiB: the server reads ahead only into the socket buffers,
        # and the engine fetches its look-ahead beyond that, not the file.
        c = http.client.HTTPConnection(IP, server.port, timeout=120)
        c.request("GET", "/stream?" + big, headers={"Range": "bytes=0-"})
        r = c.getresponse()
        check(r.status == 206, f"big: {r.status}")
        check(r.read(16384) == read_disk(big_disk, 0, 16384), "big: first bytes")
        buffers = sum(int(open(f"/proc/sys/net/ipv4/tcp_{k}").read().split()[2]) for k in ("wmem", "rmem"))
        progress = settled_progress()
        bound = 8 * 1024 * 1024 + 16384 + 262144 + buffers
        check(progress <= bound, f"a stopped reader left {progress} bytes downloaded (bound {bound})")
        print(f"stopped reader: {progress} bytes downloaded of 40 MiB")
        c.close()

        # Stream links.
        single = t["single"]["files"][0]["disk"]
        status, h, body = server.request("POST", "/preview/api/external-stream?" + q(source=magnet("single"), file=0))
        check(status == 200, f"link: {status} {body!r}")
        check(h.get("cache-control") == "no-store" and h.get("referrer-policy") == "no-referrer", f"link headers {h}")
        link = json.loads(body)
        check(link["title"] == "clip 01.mp4" and link["path"].startswith("external-stream/"), f"link {link}")
        check(abs(link["expires_at"] - (time.time() + 120)) < 30, f"expires_at {link['expires_at']}")
        status, h, body = server.get("/preview/" + link["path"], {"Range": "bytes=1000-1999"})
        check(status == 206 and body == read_disk(single, 1000, 2000), f"link range {status}")
        check(h.get("cache-control") == "no-store", "link stream headers")
        status, h, body = server.get("/external-stream/" + link["path"][16:].upper())
        check(status == 403 and body == b"stream link is invalid or expired" and h.get("cache-control") == "no-store",
              f"bad token {status} {body!r}")
        check(server.request("POST", "/api/external-stream?" + q(source=magnet("single")))[2] == b"provide file",
              "provide file")

        # The reaper takes the idle single-file torrent: status answers 404 and its folder goes.
        status, _, body = server.request("POST", "/api/external-stream?" + q(source=magnet("single"), file=0))
        check(status == 200, f"second link {status}")
        link2 = json.loads(body)["path"]
        folder = os.path.join(data, t["single"]["info_hash"])
        # (Status requests take a lease, so the wait watches the log instead.)
        event = "stopped idle torrent and purged stream data info_hash=" + t["single"]["info_hash"]
        before = server.text().count(event)
        wait_for("the reaper", lambda: server.text().count(event) > before, 40)
        check(not os.path.exists(folder), "the reaped torrent's folder is still there")
        status, _, body = server.get("/api/status?" + q(source=magnet("single")))
        check(status == 404 and body == b"torrent is not active", f"status after reap {status} {body!r}")
        status, _, body = server.get("/" + link2, {"Range": "bytes=0-99"}, timeout=10)
        check(status == 206 and body == read_disk(single, 0, 100), f"link after reap {status}")
        # The torrent comes back from the bootstrap cache; a link read right after each reap answers, ten in a row.
        for k in range(9):
            status, _, body = server.request("POST", "/api/external-stream?" + q(source=magnet("single"), file=0))
            check(status == 200, f"link {k}: {status}")
            path = json.loads(body)["path"]
            before = server.text().count(event)
            wait_for("the reaper", lambda: server.text().count(event) > before, 40)
            try:
                status, _, body = server.get("/" + path, {"Range": "bytes=100-199"}, timeout=10)
            except TimeoutError:
                raise Failed(f"read {k + 2} right after a reap got no answer in 10 s")
            check(status == 206 and body == read_disk(single, 100, 200), f"link after reap {k + 2}: {status}")

        # 33 streams of a torrent nobody seeds (its metadata comes from the bootstrap cache).
        db = sqlite3.connect(os.path.join(work, "q.db"), timeout=10)
        now = int(time.time())
        db.execute("INSERT INTO preview_bootstrap(info_hash, info_bytes, peers, peers_at, last_used) "
                   "VALUES(?, ?, '[]', ?, ?)",
                   (bytes.fromhex(t["orphan"]["info_hash"]), bytes.fromhex(t["orphan"]["info"]), now, now))
        db.commit()
        db.close()
        orphan = "/stream?" + q(source=t["orphan"]["info_hash"], file=0)
        held = []
        for i in range(32):
            c = http.client.HTTPConnection(IP, server.port, timeout=120)
            c.request("GET", orphan)
            r = c.getresponse()
            check(r.status == 200, f"stream {i + 1}: {r.status}")
            held.append(c)
        status, h, body = server.get(orphan)
        check(status == 429 and body == b"preview is at capacity, retry shortly" and h.get("retry-after") == "30",
              f"33rd stream: {status} {body!r}")
        for c in held:
            c.close()
        check("cached_metadata=true" in server.text(), "the orphan came from the cache")

        # SIGTERM while a stream is read: the process ends with status 0 within 15 s.
        c = http.client.HTTPConnection(IP, server.port, timeout=120)
        c.request("GET", "/stream?" + big)
        r = c.getresponse()
        check(r.status == 200, f"big stream {r.status}")
        r.read(65536)
        received = []
        reader = threading.Thread(target=lambda: received.append(len(r.read())), daemon=True)
        reader.start()
        started = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        try:
            code = server.proc.wait(15)
        except subprocess.TimeoutExpired:
            raise Failed("serve did not exit within 15 s of SIGTERM")
        check(code == 0, f"serve exited with {code}:\n{server.text()[-3000:]}")
        print(f"serve stopped {time.monotonic() - started:.1f} s after SIGTERM")
    finally:
        server.stop()

    # A restart inspects from the bootstrap cache, without the tracker; links live for one second here.
    server = Server(exe, work, free_port(), {"QUILLBARROW_PREVIEW_TOKEN_TTL_SECONDS": "1"}, "serve2.log")
    try:
        status, _, body = server.get("/api/inspect?" + q(id=t["multi"]["info_hash"]))
        check(status == 200 and json.loads(body)["name"] == t["multi"]["name"], f"inspect after restart {status}")
        check("cached_metadata=true" in server.text(), "the restart used the cache")
        # A torrent added from the cache gets data: its seed must not drop it as a finished torrent.
        status, _, body = server.get("/stream?" + q(source=magnet("big"), file=0), {"Range": "bytes=5000000-5099999"})
        check(status == 206 and body == read_disk(big_disk, 5000000, 5100000), f"stream after restart {status}")
        status, _, body = server.request("POST", "/api/external-stream?" + q(source=magnet("single"), file=0))
        check(status == 200, f"short link {status}")
        short = json.loads(body)["path"]
        wait_for("the link to expire", lambda: server.get("/" + short)[0] == 403, 30)
    finally:
        server.stop()


def inside(args):
    return bed_support.run_in_temp_dir("preview bed", lambda work: run_bed(args.exe, work), ("serve1.log", "serve2.log"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--inside", action="store_true")
    args = ap.parse_args()
    if args.inside:
        sys.exit(inside(args))
    bed_support.run_in_loopback_namespace(
        "preview bed", "qb-preview",
        ["/usr/bin/python3", os.path.abspath(__file__), "--inside", "--exe", args.exe])


if __name__ == "__main__":
    main()
