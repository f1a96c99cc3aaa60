#!/usr/bin/python3
"""Local libtorrent seeders for the metadata fetcher's tests and benchmark.

Generates --torrents v1 torrents (single-file and multi-file, nested folders, Unicode names) and, with --hybrid,
one hybrid v1+v2 multi-file torrent, then seeds them from --seeders libtorrent sessions listening on --ip. Each
torrent is seeded by one session, round-robin, or by every session with --all-seed. With --dht-node the
sessions join those DHT nodes and announce every torrent there; without it they run no DHT.

When every session listens, one JSON line is printed on standard output:
  {"seeders": ["ip:port", ...],
   "torrents": [{"info_hash": "<40 hex>", "name": "...", "files": [{"path": "...", "size": N}, ...],
                 "seeders": [index, ...], "hybrid": false}, ...]}
File paths are as the seeding session lists them, without the torrent's name in front; pad files included.
The sessions then run until SIGTERM, SIGINT or the end of standard input.

Run it with /usr/bin/python3, whose libtorrent binding comes from the Debian package python3-libtorrent. Bind
only loopback addresses or addresses of a network namespace made by the caller.
"""

import argparse
import json
import os
import random
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from bed_support import StopSignals, next_round, session_settings  # noqa: E402

WORDS = ["alpha", "Bravo", "charlie", "Delta", "echo", "foxtrot", "Golf", "hotel", "india", "Juliet", "kilo",
         "lima", "Mike", "november", "oscar", "Papa", "quebec", "romeo", "Sierra", "tango"]
UNICODE = ["Café", "Ünïcödé", "日本語", "Ελληνικά", "Русский", "emoji 🎵", "naïve résumé", "中文 目录", "Ąčęėįšųūž"]


def session_for(ip, dht_nodes):
    s = lt.session(session_settings(
        f"{ip}:0", ip, bool(dht_nodes),
        # Every fetch comes from one address, many at once.
        connections_limit=4000,
        active_seeds=100000,
        active_limit=100000,
        active_dht_limit=100000,
        alert_mask=lt.alert.category_t.error_notification | lt.alert.category_t.status_notification))
    for node in dht_nodes:
        host, port = node.rsplit(":", 1)
        s.add_dht_node((host, int(port)))
    return s


def name_for(rng, i):
    parts = [rng.choice(WORDS), rng.choice(WORDS)]
    if i % 3 == 0:
        parts.insert(1, rng.choice(UNICODE))
    return " ".join(parts) + f" {i:04d}"


def write_file(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))


def make_content(data_dir, i, rng, multi):
    """Writes the content of torrent i; returns the path to hand to add_files."""
    name = name_for(rng, i)
    if not multi:
        name += rng.choice([".mkv", ".mp3", ".epub", ".iso", ".txt"])
        path = os.path.join(data_dir, f"t{i:04d}", name)
        write_file(path, rng.randint(1, 60_000), rng)
        return path
    root = os.path.join(data_dir, f"t{i:04d}", name)
    for k in range(rng.randint(2, 7)):
        depth = rng.randint(0, 3)
        folders = [rng.choice(WORDS + UNICODE) + f" {d}" for d in range(depth)]
        leaf = f"{rng.choice(WORDS)} {k:02d}" + rng.choice([".flac", ".jpg", ".nfo", ".pdf", ""])
        write_file(os.path.join(root, *folders, leaf), rng.randint(0, 40_000), rng)
    return root


def make_torrents(root, count, hybrid, rng):
    data_dir = os.path.join(root, "data")
    out = []
    for i in range(count + (1 if hybrid else 0)):
        is_hybrid = hybrid and i == count
        multi = is_hybrid or i % 2 == 1
        path = make_content(data_dir, i, rng, multi)
        fs = lt.file_storage()
        lt.add_files(fs, path)
        flags = 0 if is_hybrid else lt.create_torrent.v1_only
        ct = lt.create_torrent(fs, 16384, flags)
        ct.set_creator("quillbarrow test seeder")
        lt.set_piece_hashes(ct, os.path.dirname(path))
        ti = lt.torrent_info(lt.bencode(ct.generate()))
        out.append((ti, os.path.dirname(path), is_hybrid))
    return out


def describe(ti):
    files = ti.files()
    name = ti.name()
    listed = []
    for k in range(files.num_files()):
        p = files.file_path(k)
        if files.num_files() > 1 or p != name:
            prefix = name + os.sep
            p = p[len(prefix):] if p.startswith(prefix) else p
        listed.append({"path": p.replace(os.sep, "/"), "size": files.file_size(k)})
    return name, listed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ip", default="127.0.0.1")
    ap.add_argument("--seeders", type=int, default=1)
    ap.add_argument("--torrents", type=int, default=10)
    ap.add_argument("--hybrid", action="store_true")
    ap.add_argument("--all-seed", action="store_true", help="every session seeds every torrent")
    ap.add_argument("--dht-node", action="append", default=[], help="ip:port of a DHT node to join and announce to")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--watch-stdin", action="store_true")
    args = ap.parse_args()

    signals = StopSignals()

    sessions = [session_for(args.ip, args.dht_node) for _ in range(args.seeders)]
    torrents = make_torrents(args.dir, args.torrents, args.hybrid, random.Random(args.seed))
    described = []
    handles = []
    for i, (ti, save_path, is_hybrid) in enumerate(torrents):
        owners = list(range(len(sessions))) if args.all_seed else [i % len(sessions)]
        for o in owners:
            atp = lt.add_torrent_params()
            atp.ti = lt.torrent_info(ti)
            atp.save_path = save_path
            atp.flags |= lt.torrent_flags.seed_mode
            atp.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
            handles.append(sessions[o].add_torrent(atp))
        name, files = describe(ti)
        described.append({"info_hash": str(ti.info_hashes().v1), "name": name, "files": files, "seeders": owners,
                          "hybrid": is_hybrid})

    # Ready means listening and seeding every torrent: a handshake for a torrent not yet added is refused.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if all(s.listen_port() != 0 for s in sessions) and \
                all(h.status().state == lt.torrent_status.seeding for h in handles):
            break
        for s in sessions:
            s.pop_alerts()
        time.sleep(0.05)
    print(json.dumps({"seeders": [f"{args.ip}:{s.listen_port()}" for s in sessions], "torrents": described},
                     ensure_ascii=False), flush=True)

    last_announce = 0.0
    while not signals.stopped:
        for s in sessions:
            s.pop_alerts()
        if args.dht_node and time.monotonic() - last_announce > 5:
            last_announce = time.monotonic()
            for h in handles:
                h.force_dht_announce()
        if not next_round(args.watch_stdin):
            break
    for s in sessions:
        s.pause()


if __name__ == "__main__":
    main()
