#!/usr/bin/python3
"""A DHT test bed of real libtorrent nodes.

Starts one libtorrent DHT node per address given with --node, and one seeder session on --seeder that seeds
--torrents generated single-file torrents (v1 only, plus one hybrid v1+v2 torrent with --hybrid) and announces them
to the nodes. All addresses must belong to a network namespace made by the caller: nothing here binds a wildcard
address or names a public host.

When every torrent has been stored by at least one node, one JSON line is printed on standard output:
  {"nodes": ["100.64.1.1:6881", ...], "seeder": "100.64.200.1:6881", "info_hashes": ["<40 hex>", ...],
   "torrent_dir": "<dir with the .torrent files>"}
Then the bed keeps running until SIGTERM, SIGINT or the end of standard input. Exit status 1 when the torrents are
not all announced within --ready-timeout seconds.

Run it with /usr/bin/python3, whose libtorrent binding comes from the Debian package python3-libtorrent.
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

PORT = 6881


def session_for(ip, port):
    return lt.session(session_settings(
        f"{ip}:{port}", ip, True,
        dht_upload_rate_limit=10_000_000,
        # A fresh random sample for every sample_infohashes query, and room for all bed torrents.
        dht_sample_infohashes_interval=0,
        dht_max_infohashes_sample_count=20,
        # Every bed torrent seeds and announces at once, none waits in a queue.
        active_seeds=1000,
        active_limit=1000,
        active_dht_limit=1000,
        alert_mask=lt.alert.category_t.dht_notification | lt.alert.category_t.error_notification
        | lt.alert.category_t.status_notification))


def make_torrents(root, count, hybrid, rng):
    """Writes `count` small files and their .torrent files; returns add_torrent_params and hex hashes."""
    data_dir = os.path.join(root, "data")
    torrent_dir = os.path.join(root, "torrents")
    os.makedirs(data_dir, exist_ok=True)
    os.makedirs(torrent_dir, exist_ok=True)
    params, hashes = [], []
    for i in range(count + (1 if hybrid else 0)):
        is_hybrid = hybrid and i == count
        name = f"bed-{'hybrid' if is_hybrid else 'torrent'}-{i:03d}.bin"
        path = os.path.join(data_dir, name)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randint(20_000, 90_000)))
        fs = lt.file_storage()
        lt.add_files(fs, path)
        flags = 0 if is_hybrid else lt.create_torrent.v1_only
        ct = lt.create_torrent(fs, 16384, flags)
        ct.set_creator("quillbarrow test bed")
        lt.set_piece_hashes(ct, data_dir)
        encoded = lt.bencode(ct.generate())
        with open(os.path.join(torrent_dir, name + ".torrent"), "wb") as f:
            f.write(encoded)
        ti = lt.torrent_info(encoded)
        atp = lt.add_torrent_params()
        atp.ti = ti
        atp.save_path = data_dir
        atp.flags |= lt.torrent_flags.seed_mode
        atp.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
        params.append(atp)
        hashes.append(str(ti.info_hashes().v1))
    return params, hashes, torrent_dir


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--node", action="append", required=True, help="IP address of one DHT node (port 6881)")
    ap.add_argument("--seeder", required=True, help="IP address of the seeder session (port 6881)")
    ap.add_argument("--torrents", type=int, default=60)
    ap.add_argument("--hybrid", action="store_true", help="also seed one hybrid v1+v2 torrent")
    ap.add_argument("--dir", required=True, help="work directory for data and .torrent files")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ready-timeout", type=float, default=120)
    ap.add_argument("--watch-stdin", action="store_true", help="end when standard input closes")
    args = ap.parse_args()

    signals = StopSignals()

    node_addrs = [f"{ip}:{PORT}" for ip in args.node]
    nodes = [session_for(ip, PORT) for ip in args.node]
    seeder = session_for(args.seeder, PORT)
    time.sleep(0.5)  # every socket listens before the first ping
    for s in nodes + [seeder]:
        for ip in args.node:
            s.add_dht_node((ip, PORT))

    params, hashes, torrent_dir = make_torrents(args.dir, args.torrents, args.hybrid, random.Random(args.seed))
    handles = [seeder.add_torrent(p) for p in params]

    wanted = set(hashes)
    announced = set()
    started = time.monotonic()
    last_push = 0.0
    ready = False
    while not signals.stopped:
        for s in nodes:
            for a in s.pop_alerts():
                if isinstance(a, lt.dht_announce_alert):
                    announced.add(str(a.info_hash))
        seeder.pop_alerts()
        now = time.monotonic()
        if not ready:
            if wanted <= announced:
                ready = True
                print(json.dumps({"nodes": node_addrs, "seeder": f"{args.seeder}:{PORT}", "info_hashes": hashes,
                                  "torrent_dir": torrent_dir}), flush=True)
            elif now - started > args.ready_timeout:
                print(f"dht bed: only {len(wanted & announced)} of {len(wanted)} torrents announced "
                      f"within {args.ready_timeout:.0f}s", file=sys.stderr, flush=True)
                sys.exit(1)
            elif now - last_push > 3:
                last_push = now
                for h in handles:
                    h.force_dht_announce()
        if not next_round(args.watch_stdin):
            break
    for s in nodes + [seeder]:
        s.pause()


if __name__ == "__main__":
    main()
