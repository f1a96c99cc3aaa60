#!/usr/bin/python3
"""A libtorrent seeder and a tiny HTTP tracker on one loopback address, for the preview's end-to-end tests.

Generates v1 torrents with 16 KiB pieces under --dir:
  single   one file "clip 01.mp4" (300 KiB)
  multi    "Album (2024) [Test] & Co!" with "01 - Intro.flac", "docs/read me!.txt", "empty.txt" (0 bytes) and
           "cover.jpg"
  big      one file "big movie.mkv" of 40 MiB
  orphan   one file "orphan.mkv" that nobody seeds (its info dictionary is printed for the bootstrap cache)
  late     one file "late clip.mp4" (200 KiB), seeded only once GET /seed/late reaches the tracker's address;
           until then the tracker knows no peer for it
  partial  one file "partial.mkv" (1 MiB) of which the seeder holds only the first 64 KiB (four pieces)
  hostile  "nm" with the paths ../../escape1.txt, "/abs/escape2.txt" (one component) and "a<NUL>b.txt"; its
           "files" list the paths libtorrent stores them under (below "nm"), which is where the seeder's data is
and seeds them from one session listening on --ip. The tracker answers GET /announce with that session as the only
peer.

--fixture KEY=PATH (repeatable) also seeds a torrent made from existing files: a directory becomes a multi-file
torrent named after the directory, a file a single-file torrent named after the file. --hybrid-fixture KEY=PATH
does the same with a hybrid (v1 and v2) torrent, as libtorrent 2.0 makes by default: its files are padded to whole
pieces (the pad files are not in its "files"). --fixture-piece-kib KEY=N gives fixture KEY pieces of N KiB instead of
16 (several keys may name the same path). --no-defaults leaves out the generated torrents above (only the fixtures
are made and seeded).

When ready, one JSON line goes to standard output:
  {"tracker": "http://ip:port/announce", "seeder": "ip:port",
   "torrents": {"single": {"info_hash": "<40 hex>", "name": "...", "info": "<hex of the info dictionary>",
                           "files": [{"path": "...", "size": N, "disk": "<absolute path>"}, ...]}, ...}}
It then runs until its standard input closes or SIGTERM.

--large-mib N also seeds "large": one file "large movie.mkv" of N MiB with pieces of --large-piece-kib KiB (256),
for the preview benchmark. --upload-kib N limits the seeder's upload to N KiB/s. --port and --tracker-port fix the
seeder's and the tracker's ports (0, the default: any free port), so that a seeder started again is found where
it was. --tcp-only refuses uTP.

Run with /usr/bin/python3 (Debian's python3-libtorrent). Bind only loopback or addresses of a namespace made by
the caller.
"""

import argparse
import hashlib
import http.server
import json
import os
import random
import socket
import sys
import threading
import time
import urllib.parse

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from bed_support import StopSignals, next_round  # noqa: E402

PIECE = 16384


def write(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def make(root, key, name, files, rng, piece=PIECE):
    """files: list of (relative path, size); a single entry with path None is a single-file torrent."""
    base = os.path.join(root, key)
    if len(files) == 1 and files[0][0] is None:
        target = os.path.join(base, name)
        write(target, files[0][1], rng)
    else:
        target = os.path.join(base, name)
        for rel, size in files:
            p = os.path.join(target, *rel.split("/"))
            if size == 0:
                os.makedirs(os.path.dirname(p), exist_ok=True)
                open(p, "wb").close()
            else:
                write(p, size, rng)
    fs = lt.file_storage()
    lt.add_files(fs, target)
    ct = lt.create_torrent(fs, piece, lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, base)
    ti = lt.torrent_info(lt.bencode(ct.generate()))
    listed = []
    st = ti.files()
    for k in range(st.num_files()):
        p = st.file_path(k)
        rel = p[len(name) + 1:] if st.num_files() > 1 or files[0][0] is not None else p
        listed.append({"path": rel.replace(os.sep, "/"), "size": st.file_size(k),
                       "disk": os.path.join(base, p)})
    return ti, base, {"info_hash": str(ti.info_hashes().v1), "name": name,
                      "info": bytes(ti.info_section()).hex(), "files": listed}


def from_path(key, path, hybrid=False, piece=PIECE):
    """A torrent of files already on disk (a directory or one file), seeded from where they lie."""
    path = os.path.abspath(path)
    base, name = os.path.split(path)
    fs = lt.file_storage()
    lt.add_files(fs, path)
    if fs.num_files() == 0:
        raise SystemExit(f"fixture {key}: no files under {path}")
    ct = lt.create_torrent(fs, piece, 0 if hybrid else lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, base)
    ti = lt.torrent_info(lt.bencode(ct.generate()))
    listed = []
    st = ti.files()
    single = os.path.isfile(path)
    for k in range(st.num_files()):
        if st.file_flags(k) & lt.file_storage.flag_pad_file:
            continue
        p = st.file_path(k)
        rel = p if single else p[len(name) + 1:]
        listed.append({"path": rel.replace(os.sep, "/"), "size": st.file_size(k), "disk": os.path.join(base, p)})
    return ti, base, {"info_hash": str(ti.info_hashes().v1), "name": name, "info": bytes(ti.info_section()).hex(),
                      "files": listed}


def hostile(root, rng):
    """A multi-file torrent whose info dictionary names paths that leave its folder or hold a NUL; the data lies
    where libtorrent stores such paths."""
    name = "nm"
    files = [(["..", "..", "escape1.txt"], 1000), (["/abs/escape2.txt"], 2000), (["a\x00b.txt"], 3000)]
    data = rng.randbytes(sum(size for _, size in files))
    pieces = b"".join(hashlib.sha1(data[k:k + PIECE]).digest() for k in range(0, len(data), PIECE))
    info = {"name": name, "piece length": PIECE, "pieces": pieces,
            "files": [{"length": size, "path": path} for path, size in files]}
    ti = lt.torrent_info(lt.bencode({"info": info}))
    base = os.path.join(root, "hostile")
    st = ti.files()
    listed, offset = [], 0
    for k in range(st.num_files()):
        stored = st.file_path(k)
        disk = os.path.join(base, stored)
        os.makedirs(os.path.dirname(disk), exist_ok=True)
        with open(disk, "wb") as f:
            f.write(data[offset:offset + st.file_size(k)])
        offset += st.file_size(k)
        listed.append({"path": stored[len(name) + 1:].replace(os.sep, "/"), "size": st.file_size(k), "disk": disk})
    return ti, base, {"info_hash": str(ti.info_hashes().v1), "name": name, "info": bytes(ti.info_section()).hex(),
                      "files": listed}


def compact(ip, port):
    return socket.inet_aton(ip) + port.to_bytes(2, "big")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", default="127.0.0.1")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--large-mib", type=int, default=0)
    ap.add_argument("--large-piece-kib", type=int, default=256)
    ap.add_argument("--upload-kib", type=int, default=0)
    ap.add_argument("--watch-stdin", action="store_true")
    ap.add_argument("--fixture", action="append", default=[], metavar="KEY=PATH")
    ap.add_argument("--hybrid-fixture", action="append", default=[], metavar="KEY=PATH")
    ap.add_argument("--fixture-piece-kib", action="append", default=[], metavar="KEY=KIB")
    ap.add_argument("--no-defaults", action="store_true")
    ap.add_argument("--tcp-only", action="store_true")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tracker-port", type=int, default=0)
    args = ap.parse_args()

    signals = StopSignals()

    rng = random.Random(7)
    specs = [
        ("single", "clip 01.mp4", [(None, 300 * 1024)]),
        ("multi", "Album (2024) [Test] & Co!",
         [("01 - Intro.flac", 100 * 1024 + 123), ("docs/read me!.txt", 5000), ("empty.txt", 0),
          ("cover.jpg", 20 * 1024)]),
        ("big", "big movie.mkv", [(None, 40 * 1024 * 1024)]),
        ("orphan", "orphan.mkv", [(None, 64 * 1024)]),
        ("late", "late clip.mp4", [(None, 200 * 1024)]),
        ("partial", "partial.mkv", [(None, 1024 * 1024)]),
    ]
    made = {} if args.no_defaults else {key: make(args.dir, key, name, files, rng) for key, name, files in specs}
    if not args.no_defaults:
        made["hostile"] = hostile(args.dir, rng)
        # The seeder keeps only the first four pieces of "partial": the rest of its copy is zeros.
        with open(made["partial"][2]["files"][0]["disk"], "r+b") as f:
            f.seek(4 * PIECE)
            f.write(bytes(1024 * 1024 - 4 * PIECE))
    pieces = {}
    for item in args.fixture_piece_kib:
        key, sep, kib = item.partition("=")
        if not sep or not kib.isdigit() or int(kib) < 16 or int(kib) & (int(kib) - 1):
            raise SystemExit(f"bad --fixture-piece-kib {item!r}: KEY=KIB, a power of two of at least 16")
        pieces[key] = int(kib) << 10
    for item, hybrid in [(f, False) for f in args.fixture] + [(f, True) for f in args.hybrid_fixture]:
        key, sep, path = item.partition("=")
        if not sep or not key or key in made:
            raise SystemExit(f"bad or repeated --fixture {item!r}")
        made[key] = from_path(key, path, hybrid, pieces.get(key, PIECE))

    if args.large_mib > 0:
        made["large"] = make(args.dir, "large", "large movie.mkv", [(None, args.large_mib << 20)], rng,
                             args.large_piece_kib << 10)

    settings = {
        "listen_interfaces": f"{args.ip}:{args.port}",
        "outgoing_interfaces": args.ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
    }
    if args.upload_kib > 0:
        settings["upload_rate_limit"] = args.upload_kib * 1024
    if args.tcp_only:
        settings["enable_incoming_utp"] = False
        settings["enable_outgoing_utp"] = False
    ses = lt.session(settings)
    if args.upload_kib > 0:
        # Peers on loopback are exempt from rate limits unless they are put in the global class.
        every = lt.ip_filter()
        every.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
        every.add_rule("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1 << lt.session.global_peer_class_id)
        ses.set_peer_class_filter(every)

    def seed(key):
        ti, base, _ = made[key]
        atp = lt.add_torrent_params()
        atp.ti = ti
        atp.save_path = base
        if key == "partial":
            # Checked, not trusted: the seeder finds the pieces it has and wants none of the others.
            atp.file_priorities = [0] * ti.num_files()
        else:
            atp.flags |= lt.torrent_flags.seed_mode
        atp.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
        return ses.add_torrent(atp)

    held_back = set() if args.no_defaults else {"orphan", "late"}
    hidden = {bytes.fromhex(made["late"][2]["info_hash"])} if "late" in held_back else set()
    handles = [seed(key) for key in made if key not in held_back]

    ready = (lt.torrent_status.seeding, lt.torrent_status.finished)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (ses.listen_port() == 0 or
                                           any(h.status().state not in ready for h in handles)):
        time.sleep(0.05)
    seeder_port = ses.listen_port()
    peers = compact(args.ip, seeder_port)

    class Tracker(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/seed/late" and "late" in held_back:
                held_back.discard("late")
                seed("late")
                hidden.clear()
                self.send_response(204)
                self.end_headers()
                return
            if not self.path.startswith("/announce"):
                self.send_error(404)
                return
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, encoding="latin-1")
            asked = query.get("info_hash", [""])[0].encode("latin-1")
            body = lt.bencode({"interval": 30, "peers": b"" if asked in hidden else peers})
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    tracker = http.server.ThreadingHTTPServer((args.ip, args.tracker_port), Tracker)
    threading.Thread(target=tracker.serve_forever, daemon=True).start()

    print(json.dumps({"tracker": f"http://{args.ip}:{tracker.server_port}/announce",
                      "seeder": f"{args.ip}:{seeder_port}",
                      "torrents": {k: v[2] for k, v in made.items()}}), flush=True)
    while not signals.stopped and next_round(args.watch_stdin):
        pass
    tracker.shutdown()
    ses.pause()


if __name__ == "__main__":
    main()
