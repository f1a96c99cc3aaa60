#!/usr/bin/python3
"""Streams of one torrent one after another, and a torrent's faults, end to end: `quillbarrow serve` against real
libtorrent seeders and their HTTP trackers on the loopback of a network namespace made here. Each scenario has its
own seeder and server.

  later files   A torrent of a book made of many small pages (so that a piece spans hundreds of files and takes
                a while to write), a song and a document. The song is abandoned mid-read, pages are read one after
                another, and small ranges of the document are read right after each page, as a reader asks: every
                read gets its bytes.
  small files   Back-to-back streams on a torrent of 20,000 files of 8 bytes (16 KiB pieces): each stream starts in
                a piece not downloaded yet the moment the previous one ends, then streams share pieces.
  lost seeder   A seeder at 256 KiB/s stops answering mid-stream (frozen with its connections open, as a host that
                went away; a process killed on loopback would be noticed at once through its resets) and is
                replaced 20 s later by a new one on the same ports: the stream delivers again within 35 s of its
                return.
  full disk     The data folder on a 12 MiB tmpfs, 8 MiB of it taken by another file, a 32 MiB file streamed: the
                body ends short, status says "error" with the engine's file error, a second stream is refused and a
                WARN line names the failure. A second torrent opened while the folder is full gets 502 for its
                stream (no empty body behind a success status) and "error" in its status, still so after the
                engine's spacing between tries. Once the other file is deleted, polling status as the page does
                brings both torrents out of "error" within 30 s, and both stream the right bytes.
  second serve  While a stream of the first server is open, a second `serve` with the same configuration fails on
                the port, and one on another port sharing the data folder fails on the folder's lock, each with
                status 1 and its message, having purged nothing; the first server's stream, a new stream and its
                status go on untouched. Once the first has ended, a third purges its leftovers but not the lock.
  reserved blocks  The data folder on an ext4 image with a quarter of its blocks kept back, full for a root that
                may not use them (root in a user namespace, or without CAP_SYS_RESOURCE): the torrent stays in
                "error" and every stream is refused before its headers over more than two spacings between tries;
                once there is room it is tried again and streams every byte.

Exit status 0 on success, 1 on failure, 77 when this machine cannot host the bed (not root, no `ip netns`, no
python3-libtorrent), which is a failure when CI=true. Every process started here is ended by its id and the
namespace is deleted on every way out.
"""

import argparse
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support", "python"))
from bed_support import Failed, check, wait_for  # noqa: E402
import bed_support  # noqa: E402
from preview_bed_test import IP, Server, free_port, q, start_seeder, stop_seeder  # noqa: E402


PIECE = 16384
# How long a read may wait before it counts as hung: far beyond a loopback transfer, far below the 300 s stall limit.
HUNG_AFTER = 20


def magnet(bed, key):
    return "magnet:?xt=urn:btih:" + bed["torrents"][key]["info_hash"] + "&" + q(tr=bed["tracker"])


def write_files(root, files):
    """files: relative path -> bytes."""
    for rel, data in files.items():
        path = os.path.join(root, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def inspect_ids(server, source):
    status, _, body = server.get("/api/inspect?" + q(source=source))
    check(status == 200, f"inspect: {status} {body!r}")
    return {f["path"]: f["id"] for f in json.loads(body)["files"]}


def open_stream(server, source, file_id, byte_range=None):
    """An open stream: (connection, response); the caller reads and closes."""
    c = http.client.HTTPConnection(IP, server.port, timeout=HUNG_AFTER)
    c.request("GET", "/stream?" + q(source=source, file=file_id), headers={"Range": byte_range} if byte_range else {})
    return c, c.getresponse()


def read_whole(server, source, file_id, byte_range, what):
    c, r = open_stream(server, source, file_id, byte_range)
    try:
        return r.read()
    except TimeoutError:
        raise Failed(f"{what}: no byte for {HUNG_AFTER} s")
    finally:
        c.close()


def check_ends_short(c, r, size):
    """Reads a stream of a file that cannot fit on the full disk: its body must end early rather than stall."""
    got = 0
    try:
        while chunk := r.read1(65536):
            got += len(chunk)
    except TimeoutError:
        raise Failed(f"the body stalled after {got} bytes instead of ending")
    except http.client.IncompleteRead:
        pass
    finally:
        c.close()
    check(got < size, f"{got} bytes of a file that does not fit")
    return got


def abandon(server, source, file_id, byte_range, keep, expected):
    """Reads `keep` bytes of an open range and leaves, as a browser that moves on does."""
    c, r = open_stream(server, source, file_id, byte_range)
    try:
        check(r.read(keep) == expected, f"the first bytes of file {file_id} ({byte_range})")
    finally:
        c.close()


def later_files(exe, work):
    rng = random.Random(4)
    pages = {f"Book/page-{k:05d}.html": rng.randbytes(24) for k in range(12000)}
    song = rng.randbytes(8 << 20)
    paper = rng.randbytes(4 << 20)
    shelf = os.path.join(work, "Shelf")
    write_files(shelf, {**pages, "Song.wav": song, "Paper.pdf": paper})
    seeder, bed = start_seeder(os.path.join(work, "seed"), "--ip", IP, "--no-defaults", "--fixture", f"shelf={shelf}")
    server = Server(exe, work, free_port(), {}, "later.log")
    try:
        source = magnet(bed, "shelf")
        ids = inspect_ids(server, source)
        abandon(server, source, ids["Song.wav"], "bytes=0-", 65536, song[:65536])
        names = sorted(pages)
        for k in range(8):
            # A page in a piece nobody asked for yet, then at once a small range of the document elsewhere.
            name = names[(k * 1531) % len(names)]
            got = read_whole(server, source, ids[name], None, name)
            check(got == pages[name], f"{name}: {len(got)} bytes")
            start = (k * 499_979) % (len(paper) - 2048)
            byte_range = f"bytes={start}-{start + 2047}"
            got = read_whole(server, source, ids["Paper.pdf"], byte_range, f"the document after {name}")
            check(got == paper[start:start + 2048], f"the document's {byte_range}")
            if k % 3 == 2:
                abandon(server, source, ids["Song.wav"], f"bytes={k << 20}-", PIECE, song[k << 20:(k << 20) + PIECE])
        # The document as a reader opens it: its tail, then its first blocks.
        for start in (len(paper) - 23000, 0, 262144, 524288):
            end = min(len(paper), start + 262144) - 1
            got = read_whole(server, source, ids["Paper.pdf"], f"bytes={start}-{end}", f"the document at {start}")
            check(got == paper[start:end + 1], f"the document's bytes {start}-{end}")
        print("later files: every read answered")
    finally:
        server.stop()
        stop_seeder(seeder)


def small_files(exe, work):
    count, size = 20000, 8
    folder = os.path.join(work, "Small")
    write_files(folder, {f"f{k:05d}.txt": b"%07d\n" % k for k in range(count)})
    seeder, bed = start_seeder(os.path.join(work, "seed"), "--ip", IP, "--no-defaults", "--fixture", f"small={folder}")
    server = Server(exe, work, free_port(), {}, "small.log")
    try:
        source = magnet(bed, "small")
        ids = inspect_ids(server, source)
        check(len(ids) == count, f"{len(ids)} files listed")
        listed = [f["path"] for f in bed["torrents"]["small"]["files"]]
        per_piece = PIECE // size
        # Each stream in a piece not downloaded yet (the first file of every piece), the moment the last one ended;
        # then streams in pieces that are there.
        order = listed[::per_piece] + [listed[-1], listed[1], listed[per_piece + 1]]
        for name in order:
            got = read_whole(server, source, ids[name], None, name)
            check(got == b"%07d\n" % int(name[1:6]), f"{name}: {got!r}")
        print(f"small files: {len(order)} back-to-back streams answered")
    finally:
        server.stop()
        stop_seeder(seeder)


def lost_seeder(exe, work):
    data = random.Random(5).randbytes(24 << 20)
    write_files(work, {"clip.mkv": data})
    clip = os.path.join(work, "clip.mkv")
    ports = ["--port", str(free_port()), "--tracker-port", str(free_port())]
    extra = ["--ip", IP, "--no-defaults", "--upload-kib", "256", *ports, "--fixture", f"clip={clip}"]
    seeder, bed = start_seeder(os.path.join(work, "seed1"), *extra)
    server = Server(exe, work, free_port(), {}, "lost.log")
    received = bytearray()
    c = None
    try:
        source = magnet(bed, "clip")
        c, r = open_stream(server, source, 0, "bytes=0-")
        check(r.status == 206, f"stream: {r.status}")
        c.sock.settimeout(120)

        def reader():
            try:
                while chunk := r.read1(65536):
                    received.extend(chunk)
            except OSError:
                pass

        threading.Thread(target=reader, daemon=True).start()
        wait_for("the first bytes", lambda: len(received) > 0, HUNG_AFTER)
        time.sleep(2)
        seeder.send_signal(signal.SIGSTOP)
        time.sleep(20)
        before = len(received)
        seeder.kill()
        seeder.wait()
        seeder, _ = start_seeder(os.path.join(work, "seed2"), *extra)
        back = time.monotonic()
        wait_for("data from the new seeder", lambda: len(received) > before, 35)
        print(f"lost seeder: data again {time.monotonic() - back:.1f} s after its return ({before} bytes before)")
        wait_for("a few more pieces", lambda: len(received) >= before + 4 * PIECE, HUNG_AFTER)
        check(bytes(received[:before + 4 * PIECE]) == data[:before + 4 * PIECE], "the stream's bytes")
    finally:
        if c:
            c.close()
        server.stop()
        if seeder.poll() is None:
            stop_seeder(seeder)


def full_disk(exe, work):
    data = random.Random(6).randbytes(32 << 20)
    second = random.Random(7).randbytes(2 << 20)
    write_files(work, {"big.mkv": data, "second.mkv": second})
    data_dir = os.path.join(work, "preview")
    os.makedirs(data_dir)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12m", "tmpfs", data_dir], capture_output=True,
                             text=True)
    if mounted.returncode != 0:
        if os.environ.get("CI") == "true":
            raise Failed(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
        print(f"SKIP full disk: cannot mount a tmpfs ({mounted.stderr.strip()})")
        return
    # Another program's file takes most of the folder; deleting it later makes room again.
    filler = os.path.join(data_dir, "filler")
    with open(filler, "wb") as f:
        f.write(b"\0" * (8 << 20))
    no_space = os.strerror(28)
    seeder = None
    server = None
    try:
        seeder, bed = start_seeder(os.path.join(work, "seed"), "--ip", IP, "--no-defaults", "--fixture",
                                   f"big={os.path.join(work, 'big.mkv')}", "--fixture",
                                   f"second={os.path.join(work, 'second.mkv')}")
        server = Server(exe, work, free_port(), {}, "full.log")
        source = magnet(bed, "big")
        c, r = open_stream(server, source, 0)
        check(r.status == 200, f"stream: {r.status}")
        got = check_ends_short(c, r, len(data))

        def state_of(src):
            status, _, body = server.get("/api/status?" + q(source=src))
            check(status == 200, f"status: {status} {body!r}")
            return json.loads(body)["stats"]

        stats = state_of(source)
        check(stats["state"] == "error" and stats["error"] == no_space, f"status: {stats}")
        status, _, body = server.get("/stream?" + q(source=source), {"Range": "bytes=30000000-"}, timeout=HUNG_AFTER)
        check(status == 502 and body == b"preview upstream failed", f"second stream: {status} {body!r}")
        log = server.text()
        check(" WARN quillbarrow::preview::torrents: preview torrent cannot store its data" in log and
              "error=" + no_space in log, "the WARN line")
        print(f"full disk: the body ended after {got} bytes; status {stats['state']}: {stats['error']}")

        # A torrent opened while the folder is full: its stream is refused before any header, not answered with an
        # empty body, and its status says why.
        other = magnet(bed, "second")
        check(inspect_ids(server, other) == {"second.mkv": 0}, "the second torrent's files")
        status, _, body = server.get("/stream?" + q(source=other), timeout=HUNG_AFTER)
        check(status == 502 and body == b"preview upstream failed", f"stream while full: {status} {body!r}")
        stats = state_of(other)
        check(stats["state"] == "error" and stats["error"] == no_space, f"status while full: {stats}")
        # Polls and streams past the spacing between tries change nothing while there is still no room.
        time.sleep(4)
        stats = state_of(other)
        check(stats["state"] == "error" and stats["error"] == no_space, f"status while still full: {stats}")
        status, _, body = server.get("/stream?" + q(source=other), timeout=HUNG_AFTER)
        check(status == 502 and body == b"preview upstream failed", f"stream while still full: {status} {body!r}")

        # Room again, while a page keeps polling (which keeps both torrents from being reaped): both come back.
        os.remove(filler)
        freed = time.monotonic()
        for src in (other, source):
            while (stats := state_of(src))["state"] == "error":
                check(time.monotonic() - freed < 30, f"still in error 30 s after the room came back: {stats}")
                time.sleep(2)
        back = time.monotonic() - freed
        got = read_whole(server, other, 0, None, "the second torrent with room again")
        check(got == second, f"the second torrent's stream: {len(got)} bytes")
        got = read_whole(server, source, 0, "bytes=20000000-20999999", "the first torrent with room again")
        check(got == data[20000000:21000000], f"the first torrent's range: {len(got)} bytes")
        check(state_of(other)["state"] == "live", "the second torrent's status after its stream")
        print(f"full disk: both torrents out of error {back:.1f} s after the room came back, and streamed")
    finally:
        if server:
            server.stop()
        if seeder:
            stop_seeder(seeder)
        subprocess.run(["umount", data_dir], capture_output=True)


def second_serve(exe, work):
    data = random.Random(8).randbytes(8 << 20)
    write_files(work, {"film.mkv": data})
    seeder, bed = start_seeder(os.path.join(work, "seed"), "--ip", IP, "--no-defaults", "--upload-kib", "1024",
                               "--fixture", f"film={os.path.join(work, 'film.mkv')}")
    port = free_port()
    server = Server(exe, work, port, {}, "first.log")
    data_dir = os.path.join(work, "preview")
    lock = os.path.join(data_dir, ".quillbarrow.lock")
    c = None
    try:
        source = magnet(bed, "film")
        c, r = open_stream(server, source, 0)
        check(r.status == 200, f"stream: {r.status}")
        check(r.read(1 << 20) == data[:1 << 20], "the stream's first MiB")
        downloads = os.path.join(data_dir, bed["torrents"]["film"]["info_hash"])
        check(os.path.isdir(downloads) and os.path.isfile(lock), f"the first serve's folder: {os.listdir(data_dir)}")

        # As a newcomer does who runs the same configuration in a second terminal, then one who changes only the
        # port. Each must end by itself, having touched nothing.
        other = os.path.join(work, "other.toml")
        with open(os.path.join(work, "quillbarrow.toml")) as f:
            config = f.read()
        other_port = free_port()
        with open(other, "w") as f:
            f.write(config.replace(f":{port}", f":{other_port}"))
        folder_error = (f"Error: failed to initialize preview streaming\n\nCaused by:\n"
                        f"    0: preview data folder {data_dir} is in use by another serve\n"
                        f"    1: another process holds {lock}\n")
        cases = [(os.path.join(work, "quillbarrow.toml"),
                  f"Error: failed to bind HTTP server to {IP}:{port}\n\nCaused by:\n"
                  f"    Address already in use (os error 98)\n"),
                 (other, folder_error)]
        for config_path, expected in cases:
            second = subprocess.Popen([exe, "--config", config_path, "serve"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env={**os.environ, "NO_COLOR": "1"})
            try:
                out, err = second.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                second.kill()
                out, err = second.communicate()
                raise Failed(f"the second serve ({config_path}) kept running:\n{out[-2000:]}")
            check(second.returncode == 1 and err == expected, f"second serve: {second.returncode} {err!r}")
            check("purged" not in out, f"the second serve purged:\n{out}")
            check(os.path.isdir(downloads), f"the first serve's downloads are gone ({config_path})")
        print("second serve: both refused, the first serve's folder untouched")

        # The first serve goes on as if nothing happened: the open stream, a new one, and its status.
        rest = r.read()
        check(rest == data[1 << 20:], f"the rest of the open stream: {len(rest)} bytes")
        c.close()
        c = None
        got = read_whole(server, source, 0, None, "a new stream of the whole file")
        check(got == data, f"a new stream of the whole file: {len(got)} bytes")
        status, _, body = server.get("/api/status?" + q(source=source))
        check(status == 200 and json.loads(body)["stats"]["state"] == "live", f"status: {status} {body!r}")
        check("preview torrent cannot store its data" not in server.text(), "the first serve's torrent failed")
    finally:
        if c:
            c.close()
        server.stop()
        stop_seeder(seeder)

    # Once the first serve has ended, the folder is free again: the next one purges the leftovers, not the lock.
    server = Server(exe, work, free_port(), {}, "third.log")
    try:
        check(os.listdir(data_dir) == [".quillbarrow.lock"], f"after the purge: {os.listdir(data_dir)}")
        check(server.text().count("purged leftover stream data from previous run") == 1, "one purge event")
    finally:
        server.stop()


def reserved_blocks(exe, work):
    piece = 1 << 20
    data = random.Random(9).randbytes(8 << 20)
    write_files(work, {"tape.mkv": data})
    data_dir = os.path.join(work, "preview")
    os.makedirs(data_dir)
    image = os.path.join(work, "ext4.img")
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    # A quarter kept back, owned by another user than root: root may then use it only with CAP_SYS_RESOURCE.
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "25", image], capture_output=True, text=True)
    if made.returncode == 0:
        made = subprocess.run(["tune2fs", "-u", "1", image], capture_output=True, text=True)
    mounted = made if made.returncode != 0 else subprocess.run(["mount", "-o", "loop", image, data_dir],
                                                               capture_output=True, text=True)
    if mounted.returncode != 0:
        if os.environ.get("CI") == "true":
            raise Failed(f"cannot make and mount an ext4 image: {mounted.stderr.strip()}")
        print(f"SKIP reserved blocks: cannot make and mount an ext4 image ({mounted.stderr.strip()})")
        return
    # Root inside a user namespace, as in a rootless container; where this machine allows none, root without the
    # capability that reaches the kept blocks.
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    as_root, who = [*nobody, "unshare", "--user", "--map-root-user"], "root in a user namespace"
    if subprocess.run([*as_root, "true"], capture_output=True).returncode != 0:
        as_root, who = ["setpriv", "--inh-caps=-sys_resource", "--bounding-set=-sys_resource"], "root without " \
            "CAP_SYS_RESOURCE"
    seeder = None
    server = None
    try:
        for path in (work, data_dir):
            os.chown(path, 65534, 65534)
        # Its lost+found (root's, mode 0700) would make the disk-budget walk fail for the server's user.
        os.rmdir(os.path.join(data_dir, "lost+found"))
        euid = subprocess.run([*as_root, "/usr/bin/python3", "-c", "import os; print(os.geteuid())"],
                              capture_output=True, text=True).stdout.strip()
        check(euid == "0", f"the server's user: {euid!r}")
        # Fill the folder as the server's root can: nothing left for it, the kept blocks still free.
        filler = os.path.join(data_dir, "filler")
        for block in ("1M", "4k"):
            subprocess.run([*as_root, "dd", "if=/dev/zero", f"of={filler}", f"bs={block}", "oflag=append",
                            "conv=notrunc"], capture_output=True)
            os.sync()
        st = os.statvfs(data_dir)
        available, free = st.f_bavail * st.f_frsize, st.f_bfree * st.f_frsize
        check(available < piece and free >= 8 << 20, f"the folder: {available} bytes available, {free} free")

        seeder, bed = start_seeder(os.path.join(work, "seed"), "--ip", IP, "--no-defaults", "--fixture",
                                   f"tape={os.path.join(work, 'tape.mkv')}", "--fixture-piece-kib", "tape=1024")
        # A copy the server's user can reach: the build folder may lie in a checkout only its owner may enter.
        own_exe = os.path.join(work, "quillbarrow")
        shutil.copy(exe, own_exe)
        os.chmod(own_exe, 0o755)
        server = Server(own_exe, work, free_port(), {}, "reserved.log", prefix=as_root)
        source = magnet(bed, "tape")
        no_space = os.strerror(28)

        # The first stream cannot know; its body ends short, and the torrent records why.
        c, r = open_stream(server, source, 0)
        check(r.status == 200, f"stream: {r.status}")
        check_ends_short(c, r, len(data))

        # While the folder stays full, polls and streams over more than two of the engine's spacings between tries
        # leave the torrent in error, and every stream is refused before its headers.
        def still_full():
            status, _, body = server.get("/api/status?" + q(source=source))
            stats = json.loads(body)["stats"] if status == 200 else {}
            check(stats.get("state") == "error" and stats.get("error") == no_space, f"status while full: {body!r}")
            status, headers, body = server.get("/stream?" + q(source=source), timeout=HUNG_AFTER)
            check(status == 502 and body == b"preview upstream failed",
                  f"stream while full: {status} content-length {headers.get('content-length')}, {len(body)} bytes")

        watched = time.monotonic()
        while time.monotonic() - watched < 8:
            still_full()
            time.sleep(0.5)
        check("tries again to store its data" not in server.text(), "a try while the folder was full")

        # Room again: the next poll after the spacing tries the torrent again, and it streams every byte.
        os.remove(filler)
        freed = time.monotonic()
        while True:
            status, _, body = server.get("/api/status?" + q(source=source))
            if status == 200 and json.loads(body)["stats"]["state"] != "error":
                break
            check(time.monotonic() - freed < 30, f"still in error 30 s after the room came back: {body!r}")
            time.sleep(0.5)
        back = time.monotonic() - freed
        check("tries again to store its data" in server.text(), "no try once there was room")
        got = read_whole(server, source, 0, None, "the stream with room again")
        check(got == data, f"the stream with room again: {len(got)} bytes")
        print(f"reserved blocks, {who}: in error while full ({available} bytes available, {free} free), "
              f"out of error {back:.1f} s after the room came back, and streamed")
    finally:
        if server:
            server.stop()
        if seeder:
            stop_seeder(seeder)
        subprocess.run(["umount", data_dir], capture_output=True)


SCENARIOS = {"later-files": later_files, "small-files": small_files, "lost-seeder": lost_seeder,
             "full-disk": full_disk, "second-serve": second_serve, "reserved-blocks": reserved_blocks}


def inside(args):
    failed = []
    for name, scenario in SCENARIOS.items():
        if args.only and args.only not in name:
            continue
        work = tempfile.mkdtemp(prefix=f"qb-streams-{name}-")
        try:
            scenario(args.exe, work)
            print(f"ok - {name}")
        except Exception as e:  # a failed check or a request that timed out: show the server's log either way
            failed.append(name)
            print(f"not ok - {name}: {e!r}", file=sys.stderr)
            for log in sorted(f for f in os.listdir(work) if f.endswith(".log")):
                with open(os.path.join(work, log), errors="replace") as f:
                    print(f"--- {log} (tail)\n" + f.read()[-4000:], file=sys.stderr)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if failed:
        print(f"FAILED: {', '.join(failed)}", file=sys.stderr)
        return 1
    print("preview streams bed: all scenarios passed")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--inside", action="store_true")
    ap.add_argument("--only", default="", help="run the scenarios whose names contain this")
    args = ap.parse_args()
    if args.inside:
        sys.exit(inside(args))
    bed_support.run_in_loopback_namespace(
        "preview streams bed", "qb-streams",
        ["/usr/bin/python3", os.path.abspath(__file__), "--inside", "--exe", args.exe, "--only", args.only])


if __name__ == "__main__":
    main()
