#!/usr/bin/python3
"""The media preview's figures in the loopback bed: `quillbarrow serve` and the end-to-end bed's libtorrent seeder
and tracker, all inside a network namespace made here.

Prints, side by side: the time to the first body byte and to the first 256 KiB of a fresh magnet and of a torrent
whose metadata comes from the bootstrap cache (after a restart), each a median of --rounds fresh starts, both for the
process's first torrent (whose request also starts the engine) and for a second one (engine running); the time to
the first body byte of bytes=0- (what media elements send) against a seeder limited to 64 KiB/s, with 16 KiB
pieces; a full sequential stream of a large file (200 MiB) against a plain libtorrent download of the same torrent
from the same seeder (goal: at least 70% of its throughput, at most 1.05x the file downloaded); 20 random 256 KiB
range reads (bytes downloaded against bytes read); the server's resident memory with 32 concurrent streams.

Usage (root, python3-libtorrent): /usr/bin/python3 bench/preview/preview_bench.py --exe build/quillbarrow
                                  [--mib 200] [--piece-kib 256] [--rounds 5]
Every process started here is ended by its id and the namespace is deleted on every way out.
"""

import argparse
import hashlib
import statistics
import http.client
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BED = os.path.join(HERE, "..", "..", "tests", "preview", "bed")
sys.path.insert(0, BED)
import preview_bed_test as bed  # noqa: E402

READ = 256 * 1024
MIB = 1 << 20
SLOW_IP = "127.0.0.2"  # the slow seeder's own loopback address
SLOW_KIB = 64


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fetched_bytes(server, src):
    status, _, body = server.get("/api/status?" + src)
    if status != 200:
        return 0
    live = json.loads(body)["stats"]["live"]
    return live["snapshot"]["fetched_bytes"] if live else 0


def settled_fetched(server, src):
    """The engine's downloaded bytes once they stop changing for a second (pieces still fetched count)."""
    last, same = None, 0
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        now = fetched_bytes(server, src)
        same = same + 1 if now == last else 0
        last = now
        if same >= 10:
            return now
        time.sleep(0.1)
    return last


def stream_query(torrent, tracker):
    """The /stream query of the first file of a seeded torrent, named by its magnet with the tracker."""
    return bed.q(source="magnet:?xt=urn:btih:" + torrent["info_hash"] + "&" + bed.q(tr=tracker), file=0)


def timed_range(server, src, start, length, disk):
    """Seconds to the first body byte and to the whole range of a read of `length` bytes at `start`."""
    c = http.client.HTTPConnection(bed.IP, server.port, timeout=300)
    began = time.monotonic()
    c.request("GET", "/stream?" + src, headers={"Range": f"bytes={start}-{start + length - 1}"})
    r = c.getresponse()
    first = r.read(1)
    first_byte = time.monotonic() - began
    body = first + r.read()
    whole = time.monotonic() - began
    c.close()
    bed.check(r.status == 206 and body == bed.read_disk(disk, start, start + length), f"range {start}: {r.status}")
    return first_byte, whole


def open_range_first_byte(server, src, disk):
    """Seconds to the first body byte of bytes=0-; the stream is then dropped."""
    c = http.client.HTTPConnection(bed.IP, server.port, timeout=300)
    began = time.monotonic()
    c.request("GET", "/stream?" + src, headers={"Range": "bytes=0-"})
    r = c.getresponse()
    first = r.read(1)
    elapsed = time.monotonic() - began
    c.close()
    bed.check(r.status == 206 and first == bed.read_disk(disk, 0, 1), f"bytes=0-: {r.status}")
    return elapsed


def full_stream(server, src, size, disk):
    """Reads the whole file through /stream; answers the seconds taken and checks the bytes."""
    want = hashlib.sha1()
    with open(disk, "rb") as f:
        for block in iter(lambda: f.read(4 * MIB), b""):
            want.update(block)
    got = hashlib.sha1()
    received = 0
    c = http.client.HTTPConnection(bed.IP, server.port, timeout=300)
    began = time.monotonic()
    c.request("GET", "/stream?" + src)
    r = c.getresponse()
    bed.check(r.status == 200, f"full stream: {r.status}")
    while True:
        block = r.read(MIB)
        if not block:
            break
        got.update(block)
        received += len(block)
    elapsed = time.monotonic() - began
    c.close()
    bed.check(received == size and got.digest() == want.digest(), f"full stream: {received} bytes, digest differs")
    return elapsed


def plain_download(bed_info, save_path):
    """The same torrent downloaded whole into `save_path` by a plain libtorrent session (default settings) from the
    same seeder: seconds, bytes downloaded."""
    import libtorrent as lt
    large = bed_info["torrents"]["large"]
    info = lt.bdecode(bytes.fromhex(large["info"]))
    ses = lt.session({
        "listen_interfaces": f"{bed.IP}:0",
        "outgoing_interfaces": bed.IP,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": 0,
    })
    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(lt.bencode({"info": info}))
    atp.save_path = save_path
    atp.trackers = [bed_info["tracker"]]
    atp.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    began = time.monotonic()
    h = ses.add_torrent(atp)
    deadline = began + 600
    while True:
        st = h.status()
        if st.is_seeding:
            break
        bed.check(time.monotonic() < deadline, "the plain download did not finish in 600 s")
        time.sleep(0.02)
    elapsed = time.monotonic() - began
    time.sleep(1)
    downloaded = h.status().total_payload_download
    ses.remove_torrent(h)
    del ses
    shutil.rmtree(save_path, ignore_errors=True)
    return elapsed, downloaded


def concurrent_streams(server, src, size, count, disk):
    """Opens `count` streams at spread offsets, each read slowly at first so that all are open at once; answers the
    server's resident memory before and at its highest while they run (KiB)."""
    span = 4 * MIB
    step = max(READ, (size - span) // count // READ * READ)
    idle = rss_kib(server.proc.pid)
    peak = [idle]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(server.proc.pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    opened = threading.Barrier(count + 1)
    failures = []

    def one(i):
        start = i * step
        c = http.client.HTTPConnection(bed.IP, server.port, timeout=300)
        try:
            c.request("GET", "/stream?" + src, headers={"Range": f"bytes={start}-{start + span - 1}"})
            r = c.getresponse()
            first = r.read(64 * 1024)
            opened.wait(120)
            rest = r.read()
            if r.status != 206 or first + rest != bed.read_disk(disk, start, start + span):
                failures.append(f"stream {i}: {r.status}")
        except Exception as e:  # shown below with the stream's number
            failures.append(f"stream {i}: {e!r}")
            opened.abort()
        finally:
            c.close()

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    opened.wait(120)
    all_open = rss_kib(server.proc.pid)
    for t in threads:
        t.join(300)
    stop.set()
    sampler.join()
    bed.check(not failures, "; ".join(failures[:3]))
    return idle, all_open, peak[0]


def run(args, work):
    seeders = []
    servers = []

    def serve(name, folder=work):
        s = bed.Server(args.exe, folder, bed.free_port(), {}, name)
        servers.append(s)
        return s

    try:
        seeder, info = bed.start_seeder(os.path.join(work, "seed"), "--ip", bed.IP, "--large-mib", str(args.mib),
                                        "--large-piece-kib", str(args.piece_kib))
        seeders.append(seeder)
        # Only a small file with 16 KiB pieces, served at 64 KiB/s.
        slow_seeder, slow_info = bed.start_seeder(os.path.join(work, "slow"), "--ip", SLOW_IP, "--no-defaults",
                                                  "--large-mib", "4", "--large-piece-kib", "16", "--upload-kib",
                                                  str(SLOW_KIB))
        seeders.append(slow_seeder)
        large = info["torrents"]["large"]
        size = large["files"][0]["size"]
        disk = large["files"][0]["disk"]
        src = stream_query(large, info["tracker"])
        slow = slow_info["torrents"]["large"]
        slow_src = stream_query(slow, slow_info["tracker"])
        rng = random.Random(16)
        offsets = [rng.randrange(0, size - READ) for _ in range(20)]

        # Each round: a fresh magnet on a fresh database (metadata from the seeder, then the first bytes), and after
        # a restart the same torrent with its metadata from the bootstrap cache (the last run's data purged). The
        # first request of a process also starts the engine; the second torrent of each server ("big movie",
        # 16 KiB pieces) meets an engine already running.
        big = info["torrents"]["big"]
        big_src = stream_query(big, info["tracker"])
        fresh, cached, fresh_warm, cached_warm = [], [], [], []
        random_downloaded = 0
        for k in range(args.rounds):
            folder = os.path.join(work, f"round{k}")
            os.makedirs(folder)
            a = serve("bench-a.log", folder)
            fresh.append(timed_range(a, src, 0, READ, disk))
            fresh_warm.append(timed_range(a, big_src, 0, READ, big["files"][0]["disk"]))
            if k == 0:
                # Random range reads on the first fresh torrent.
                before = settled_fetched(a, src)
                for off in offsets:
                    timed_range(a, src, off, READ, disk)
                random_downloaded = settled_fetched(a, src) - before
            a.stop()
            b = serve("bench-b.log", folder)
            cached.append(timed_range(b, src, 0, READ, disk))
            cached_warm.append(timed_range(b, big_src, 0, READ, big["files"][0]["disk"]))
            b.stop()

        # bytes=0- against the slow seeder, on a fresh database each time.
        slow_first = []
        for k in range(args.rounds):
            folder = os.path.join(work, f"slow{k}")
            os.makedirs(folder)
            c = serve("bench-s.log", folder)
            slow_first.append(open_range_first_byte(c, slow_src, slow["files"][0]["disk"]))
            c.stop()

        # The whole file in one stream, from a cold start like the plain download's, taking turns with the plain
        # download; uTP on loopback varies from run to run, so each is measured `rounds` times.
        streams, plains = [], []
        for k in range(args.rounds):
            c = serve(f"bench-c{k}.log")
            secs = full_stream(c, src, size, disk)
            streams.append((secs, settled_fetched(c, src)))
            c.stop()
            plains.append(plain_download(info, os.path.join(work, f"plain{k}")))
        stream_secs, stream_downloaded = sorted(streams)[len(streams) // 2]
        plain_secs, plain_downloaded = sorted(plains)[len(plains) // 2]

        d = serve("bench-d.log")
        idle, all_open, peak = concurrent_streams(d, src, size, 32, disk)
        d.stop()
    finally:
        for s in servers:
            s.stop()
        for proc in seeders:
            bed.stop_seeder(proc)

    def rate(secs):
        return size / MIB / secs

    def median(values):
        return statistics.median(values)

    def each(values):
        return " ".join(f"{v:.3f}" for v in values)

    share = rate(stream_secs) / rate(plain_secs)
    # Each round's stream against the plain download right after it (the two meet about the same machine load),
    # so that the spread between rounds shows next to the medians.
    paired = sorted(p / s for (s, _), (p, _) in zip(streams, plains))
    paired_share = paired[len(paired) // 2]
    print(f"preview bench: one {args.mib} MiB file with {args.piece_kib} KiB pieces, one libtorrent seeder and an "
          f"HTTP tracker on a namespace's loopback")
    print(f"first body byte        fresh magnet {median([f for f, _ in fresh]):8.3f} s   | cached torrent "
          f"{median([f for f, _ in cached]):8.3f} s   medians of {args.rounds}, the request starts the engine")
    print(f"  each round (s)       fresh magnet {each([f for f, _ in fresh])}   | cached torrent "
          f"{each([f for f, _ in cached])}")
    print(f"first 256 KiB          fresh magnet {median([w for _, w in fresh]):8.3f} s   | cached torrent "
          f"{median([w for _, w in cached]):8.3f} s")
    print(f"  engine running       fresh magnet {median([f for f, _ in fresh_warm]):8.3f} s   | cached torrent "
          f"{median([f for f, _ in cached_warm]):8.3f} s   first body byte (40 MiB, 16 KiB pieces)")
    print(f"  each round (s)       fresh magnet {each([f for f, _ in fresh_warm])}   | cached torrent "
          f"{each([f for f, _ in cached_warm])}")
    print(f"bytes=0-, {SLOW_KIB} KiB/s seeder, 16 KiB pieces: first body byte {median(slow_first):8.3f} s   "
          f"median of {args.rounds} ({each(slow_first)})")
    print(f"sequential {args.mib} MiB     stream {stream_secs:8.2f} s {rate(stream_secs):7.1f} MiB/s"
          f"   | plain libtorrent {plain_secs:8.2f} s {rate(plain_secs):7.1f} MiB/s"
          f"   | stream/plain {share:6.1%} (goal >= 70%)   medians of {args.rounds}")
    print(f"  each round (MiB/s)   stream {' '.join(f'{rate(t):.1f}' for t, _ in streams)}"
          f"   | plain libtorrent {' '.join(f'{rate(t):.1f}' for t, _ in plains)}")
    print(f"  each round's stream/plain {' '.join(f'{p / s:.0%}' for (s, _), (p, _) in zip(streams, plains))}"
          f"   | median {paired_share:6.1%}")
    print(f"  downloaded           stream {stream_downloaded / size:8.3f}x the file"
          f"   | plain libtorrent {plain_downloaded / size:8.3f}x   (goal <= 1.05x)")
    read = len(offsets) * READ
    print(f"20 random 256 KiB      read {read / MIB:8.2f} MiB   | downloaded {random_downloaded / MIB:8.2f} MiB"
          f"   ({random_downloaded / read:.2f}x)")
    print(f"RSS, 32 streams        before {idle / 1024:8.1f} MiB | all open {all_open / 1024:8.1f} MiB"
          f"   | highest {peak / 1024:8.1f} MiB")


def inside(args):
    work = tempfile.mkdtemp(prefix="qb-preview-bench-")
    try:
        run(args, work)
        return 0
    except Exception as e:  # a failed check or a request that timed out: show the server logs
        print(f"FAILED: {e!r}", file=sys.stderr)
        for folder, _, names in sorted(os.walk(work)):
            for name in sorted(n for n in names if n.startswith("bench-") and n.endswith(".log")):
                with open(os.path.join(folder, name), errors="replace") as f:
                    print(f"--- {os.path.relpath(os.path.join(folder, name), work)} (tail)\n" + f.read()[-3000:],
                          file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--mib", type=int, default=200)
    ap.add_argument("--piece-kib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--inside", action="store_true")
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    if args.inside:
        sys.exit(inside(args))
    if os.geteuid() != 0:
        sys.exit("the preview bench needs root for a network namespace")
    if subprocess.run(["/usr/bin/python3", "-c", "import libtorrent"], capture_output=True).returncode != 0:
        sys.exit("the preview bench needs python3-libtorrent")
    ns = f"qb-preview-bench-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        cmd = ["ip", "netns", "exec", ns, "/usr/bin/python3", os.path.abspath(__file__), "--inside", "--exe", args.exe,
               "--mib", str(args.mib), "--piece-kib", str(args.piece_kib), "--rounds", str(args.rounds)]
        code = subprocess.run(cmd, timeout=3600).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", ns], capture_output=True)
    sys.exit(code)


if __name__ == "__main__":
    main()
