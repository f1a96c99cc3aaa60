#!/usr/bin/python3
"""The media preview on a network shaped like a user's: `quillbarrow serve` in a network namespace made here that
has a default route (through a veth pair) and a second interface that is not the default route, with real libtorrent
seeders and HTTP trackers on 127.0.0.1, behind the default route and behind the second interface.

Checks: inspection and streams through each of the three ways out (loopback, the default route, the second
interface); a stream link read right after its torrent was reaped; a hybrid (v1 and v2) torrent inspected by its v1
hash and by its truncated v2 hash, listed like its v1 twin (no pad files) and streamed; that the engine refuses every
incoming peer connection (a BitTorrent handshake to each of its TCP listen sockets, a uTP connection from a libtorrent
peer to each of its UDP sockets); and, on a second `serve`, that an idle timeout of 2^64 - 1 seconds is logged as
given and keeps an entry without leases past reaper passes.

Exit status 0 on success, 1 on failure, 77 when this machine cannot host the bed (not root, no `ip netns`, no veth,
no python3-libtorrent), which is a failure when CI=true. Every process started here is ended by its id and the
namespaces are deleted on every way out.
"""

import argparse
import functools
import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import time

try:
    import libtorrent as lt
except ImportError:
    lt = None

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDER = os.path.join(HERE, "preview_seeder.py")

sys.path.insert(0, os.path.join(HERE, "..", "..", "support", "python"))
sys.path.insert(0, HERE)
from bed_support import Failed, check, wait_for  # noqa: E402
import bed_support  # noqa: E402
from preview_bed_test import Server, q, read_disk  # noqa: E402

skip = functools.partial(bed_support.skip, "preview network bed")

# The serving namespace: 127.0.0.1, the default route's interface and a second one. The second is a LAN with a
# private range, as LANs have: libtorrent takes an interface with a global address (100.64.0.0/10 counts as one) for
# a way to everywhere, default route or not, and then sends some uTP connections to far peers through it.
WAN_IP, WAN_GATEWAY = "100.64.80.1", "100.64.80.2"
LAN_IP, LAN_PEER = "192.168.81.1", "192.168.81.2"
# An address that only the default route leads to: the gateway's own, outside the subnet of the link (libtorrent binds
# a listen socket to its address's interface, so the seeder's address sits on the interface that packets come in by).
BEHIND_DEFAULT = "100.64.200.1"
# What a reaper pass logs at DEBUG once it went past every entry.
REAPER_PASS = "idle reaper pass finished"


def write_files(root):
    """The fixtures' files: a single file, a folder (odd sizes, so that its hybrid torrent is padded) and one file for
    each remote seeder."""
    rng = random.Random(35)
    layout = {
        "loop/Clip 01.mp4": 300 * 1024,
        "loop/Album/01 - Intro.flac": 100 * 1024 + 123,
        "loop/Album/docs/read me.txt": 5000,
        "loop/Album/cover.jpg": 32 * 1024,
        "lan/LAN clip.mkv": 200 * 1024 + 7,
        "wan/WAN clip.mkv": 200 * 1024 + 11,
    }
    for rel, size in layout.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))


class Seeder:
    """preview_seeder.py on `ip` (inside namespace `ns` when given) seeding the fixtures it is handed."""

    def __init__(self, work, name, ip, fixtures, ns=None):
        cmd = ["/usr/bin/python3", SEEDER, "--dir", os.path.join(work, "seed-" + name), "--ip", ip, "--no-defaults",
               "--watch-stdin", *fixtures]
        if ns:
            cmd = ["ip", "netns", "exec", ns, *cmd]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line:
            self.stop()
            raise Failed(f"the {name} seeder did not start")
        self.bed = json.loads(line)

    def magnet(self, key, btih=None):
        return f"magnet:?xt=urn:btih:{btih or self.bed['torrents'][key]['info_hash']}&" + q(tr=self.bed["tracker"])

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def streams_every_file(server, magnet, torrent, what):
    """Inspection lists the seeder's files (paths, sizes, order) and each file streams whole."""
    status, _, body = server.get("/api/inspect?" + q(source=magnet), timeout=60)
    check(status == 200, f"{what}: inspect {status} {body!r}")
    inspected = json.loads(body)
    listed = [(f["path"], f["size"]) for f in inspected["files"]]
    check(listed == [(f["path"], f["size"]) for f in torrent["files"]], f"{what}: files {listed}")
    check([f["id"] for f in inspected["files"]] == list(range(len(listed))), f"{what}: ids {inspected['files']}")
    for f in inspected["files"]:
        status, _, body = server.get("/stream?" + q(source=magnet, file=f["id"]), timeout=60)
        check(status == 200 and body == read_disk(torrent["files"][f["id"]]["disk"]), f"{what}: {f['path']} {status}")
    return inspected


def engine_sockets(pid, http_port):
    """{address: (TCP listen port, UDP port)} of the engine of process `pid`: its sockets other than its HTTP
    listener. Link-local IPv6 addresses are left out (they need an interface to be reached)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = {}
    for proto in ("tcp", "tcp6", "udp", "udp6"):
        with open(f"/proc/net/{proto}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] not in inodes or (proto.startswith("tcp") and fields[3] != "0A"):
                    continue
                hex_ip, hex_port = fields[1].split(":")
                raw = bytes.fromhex(hex_ip)
                if len(raw) == 4:
                    ip = socket.inet_ntop(socket.AF_INET, raw[::-1])
                else:
                    ip = socket.inet_ntop(socket.AF_INET6, b"".join(raw[k:k + 4][::-1] for k in range(0, 16, 4)))
                port = int(hex_port, 16)
                if ip.startswith("fe80:") or port == http_port:
                    continue
                found.setdefault(ip, [None, None])[0 if proto.startswith("tcp") else 1] = port
    return found


def probe(ip, tcp_port, udp_port, torrent):
    """From where this runs, tries to get into the engine at `ip`: a BitTorrent handshake for a torrent it runs over
    TCP (answered, were incoming connections accepted; refused connections show the engine is out of reach, which
    proves nothing) and a libtorrent peer's uTP connection (it fails to connect, after its own connect timeout, or
    gets through and ends otherwise; its alert says which). Answers what got in."""
    got_in = []
    with socket.create_connection((ip, tcp_port), timeout=30) as s:
        s.sendall(b"\x13BitTorrent protocol" + bytes(8) + bytes.fromhex(torrent["info_hash"]) + b"-QB0000-" +
                  bytes(12))
        try:
            if s.recv(68):
                got_in.append("tcp")
        except ConnectionResetError:
            pass
    own = {"127.0.0.1": "127.0.0.1", "::1": "::1", WAN_IP: WAN_GATEWAY, LAN_IP: LAN_PEER}[ip]
    own_listen = f"[{own}]:0" if ":" in own else f"{own}:0"
    category = lt.alert.category_t
    ses = lt.session(bed_support.session_settings(
        own_listen, own, False, enable_outgoing_tcp=False, enable_incoming_tcp=False,
        alert_mask=category.connect_notification | category.error_notification | category.peer_notification))
    try:
        atp = lt.add_torrent_params()
        atp.ti = lt.torrent_info(lt.bencode({"info": lt.bdecode(bytes.fromhex(torrent["info"]))}))
        atp.save_path = os.path.dirname(torrent["files"][0]["disk"])
        atp.flags |= lt.torrent_flags.seed_mode
        atp.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
        ses.add_torrent(atp).connect_peer((ip, udp_port))
        deadline = time.monotonic() + 60
        ended = None
        while ended is None:
            if time.monotonic() > deadline:
                raise Failed(f"the uTP peer heard nothing of {ip}:{udp_port}")
            ses.wait_for_alert(1000)
            ended = next((a for a in ses.pop_alerts() if isinstance(a, (lt.peer_disconnected_alert,
                                                                          lt.peer_error_alert))), None)
        if ended.op != lt.operation_t.connect:
            got_in.append(f"utp ({ended.message()})")
    finally:
        ses.pause()
    return got_in


def check_incoming_refused(server, torrent, wan_ns, lan_ns):
    """Peers on loopback and on both links try to get into the engine; none does."""
    sockets = engine_sockets(server.proc.pid, server.port)
    # Every address has its socket: loopback, the default route's interface and the second one.
    for ip in ("127.0.0.1", "::1", WAN_IP, LAN_IP):
        check(None not in sockets.get(ip, [None]), f"no engine sockets on {ip}: {sockets}")
    # A socket bound to a link's interface is reached from the far end of that link.
    where = {"127.0.0.1": None, "::1": None, WAN_IP: wan_ns, LAN_IP: lan_ns}
    for ip, ns in where.items():
        tcp_port, udp_port = sockets[ip]
        cmd = ["/usr/bin/python3", os.path.abspath(__file__), "--probe", json.dumps([ip, tcp_port, udp_port, torrent])]
        if ns:
            cmd = ["ip", "netns", "exec", ns, *cmd]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        check(out.returncode == 0, f"probe of {ip}: {out.stderr[-2000:]}")
        check(json.loads(out.stdout) == [], f"a peer got into the engine at {ip}: {out.stdout}")
    print(f"incoming connections refused on {sorted(where)}")


def reaper_passes(server):
    return server.text().count(REAPER_PASS)


def run_bed(exe, work, wan_ns, lan_ns):
    files = os.path.join(work, "files")
    write_files(files)
    seeders = []
    servers = []
    try:
        loop = Seeder(work, "loopback", "127.0.0.1",
                      ["--fixture", f"clip={files}/loop/Clip 01.mp4", "--fixture", f"album={files}/loop/Album",
                       "--hybrid-fixture", f"hybrid={files}/loop/Album"])
        seeders.append(loop)
        lan = Seeder(work, "lan", LAN_PEER, ["--fixture", f"lan={files}/lan/LAN clip.mkv"], lan_ns)
        seeders.append(lan)
        wan = Seeder(work, "wan", BEHIND_DEFAULT, ["--fixture", f"wan={files}/wan/WAN clip.mkv"], wan_ns)
        seeders.append(wan)
        clip = loop.bed["torrents"]["clip"]

        debug = {"SPDLOG_LEVEL": "quillbarrow=info,quillbarrow::preview::torrents=debug"}
        # The longest idle timeout there is, on a server of its own, watched while the other one is checked.
        forever_dir = os.path.join(work, "forever")
        os.makedirs(forever_dir)
        forever = Server(exe, forever_dir, bed_support.free_port("127.0.0.1"),
                         {"QUILLBARROW_PREVIEW_IDLE_TIMEOUT_SECONDS": "18446744073709551615", **debug}, "serve.log")
        servers.append(forever)
        check("idle_timeout_seconds=18446744073709551615" in forever.text(), "the ready event's idle timeout")
        status, _, body = forever.get("/api/inspect?" + q(source=loop.magnet("clip")), timeout=60)
        check(status == 200, f"inspect with the longest idle timeout: {status} {body!r}")
        passes_after_release = reaper_passes(forever)

        server = Server(exe, work, bed_support.free_port("127.0.0.1"),
                        {"QUILLBARROW_PREVIEW_IDLE_TIMEOUT_SECONDS": "2", **debug}, "serve1.log")
        servers.append(server)

        # Tracker and seeder on 127.0.0.1 while the default route leads elsewhere, on the second interface, and
        # behind the default route.
        streams_every_file(server, loop.magnet("clip"), clip, "loopback")
        streams_every_file(server, lan.magnet("lan"), lan.bed["torrents"]["lan"], "second interface")
        streams_every_file(server, wan.magnet("wan"), wan.bed["torrents"]["wan"], "default route")

        # A hybrid torrent, by its v1 hash: listed like its v1 twin (no pad files) and streamed.
        hybrid = loop.bed["torrents"]["hybrid"]
        album = loop.bed["torrents"]["album"]
        check(sorted((f["path"], f["size"]) for f in hybrid["files"]) ==
              sorted((f["path"], f["size"]) for f in album["files"]), "the hybrid and v1 fixtures differ")
        check(hybrid["info_hash"] != album["info_hash"], "the hybrid fixture is a v1 torrent")
        by_v1 = streams_every_file(server, loop.magnet("hybrid"), hybrid, "hybrid by v1 hash")
        check(by_v1["info_hash"] == hybrid["info_hash"] and by_v1["name"] == "Album", f"hybrid names {by_v1}")
        # By its v2 hash truncated to 20 bytes (what libtorrent 2.0 reports as a hybrid torrent's info hash) while it
        # is open by its v1 hash: refused at once, the two would share one torrent.
        truncated = hashlib.sha256(bytes.fromhex(hybrid["info"])).hexdigest()[:40]
        status, _, body = server.get("/api/inspect?" + q(source=loop.magnet("hybrid", truncated)), timeout=30)
        check(status == 502 and "error=torrent is already open under another info hash" in server.text(),
              f"hybrid by both hashes at once: {status} {body!r}")

        # A stream link read right after its torrent was reaped; the same pass takes the hybrid torrent.
        status, _, body = server.request("POST", "/api/external-stream?" + q(source=loop.magnet("clip"), file=0))
        check(status == 200, f"link: {status} {body!r}")
        link = json.loads(body)["path"]
        reaped = ["stopped idle torrent and purged stream data info_hash=" + h for h in (clip["info_hash"],
                                                                                       hybrid["info_hash"])]
        before = [server.text().count(event) for event in reaped]
        wait_for("the reaper", lambda: all(server.text().count(e) > n for e, n in zip(reaped, before)), 40)
        try:
            status, _, body = server.get("/" + link, {"Range": "bytes=1000-1999"}, timeout=30)
        except TimeoutError:
            raise Failed("the stream link got no answer after a reap")
        check(status == 206 and body == read_disk(clip["files"][0]["disk"], 1000, 2000), f"link after reap {status}")

        # The hybrid torrent by its truncated v2 hash, once the other entry is gone: named by that hash.
        by_v2 = streams_every_file(server, loop.magnet("hybrid", truncated), hybrid, "hybrid by truncated v2 hash")
        check(by_v2["info_hash"] == truncated and by_v2["files"] == by_v1["files"], f"hybrid by v2 {by_v2}")
        # The other way round: refused by its v1 hash, and the open entry still gets its pieces.
        refusals = server.text().count("error=torrent is already open under another info hash")
        status, _, body = server.get("/api/inspect?" + q(source=loop.magnet("hybrid")), timeout=30)
        check(status == 502 and server.text().count("error=torrent is already open under another info hash") >
              refusals, f"hybrid by v1 hash while open by v2: {status} {body!r}")
        streams_every_file(server, loop.magnet("hybrid", truncated), hybrid, "hybrid by truncated v2 hash again")

        # Nothing gets into the other server's engine, which keeps its torrent.
        check_incoming_refused(forever, clip, wan_ns, lan_ns)

        # Two reaper passes of that server since its inspection ended: the second began after it.
        wait_for("two reaper passes", lambda: reaper_passes(forever) >= passes_after_release + 2, 40)
        check("stopped idle torrent" not in forever.text(), "the longest idle timeout reaped a torrent")
        status, _, body = forever.get("/api/status?" + q(source=loop.magnet("clip")))
        check(status == 200, f"status with the longest idle timeout: {status} {body!r}")
    finally:
        for s in servers:
            s.stop()
        for s in seeders:
            s.stop()


def inside(args):
    return bed_support.run_in_temp_dir("preview network bed", lambda work: run_bed(args.exe, work, args.wan_ns,
                                                                                   args.lan_ns),
                                       ("serve1.log", "forever/serve.log"))


def ip(*words):
    subprocess.run(["ip", *words], check=True, capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe")
    ap.add_argument("--inside", action="store_true")
    ap.add_argument("--wan-ns")
    ap.add_argument("--lan-ns")
    ap.add_argument("--probe", help="JSON [ip, tcp port, udp port, torrent]: tries to get into the engine from here")
    args = ap.parse_args()
    if args.probe:
        print(json.dumps(probe(*json.loads(args.probe))))
        return
    if args.inside:
        sys.exit(inside(args))
    if os.geteuid() != 0:
        skip("needs root for network namespaces")
    if shutil.which("ip") is None:
        skip("no ip command")
    if lt is None:
        skip("no python3-libtorrent")
    pid = os.getpid()
    main_ns, wan_ns, lan_ns = f"qb-reach-{pid}", f"qb-reach-wan-{pid}", f"qb-reach-lan-{pid}"
    made = []
    try:
        for ns in (main_ns, wan_ns, lan_ns):
            if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
                skip("cannot create a network namespace")
            made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
        # The default route's link, and the second interface: veth pairs from the serving namespace to the others.
        for dev, peer_ns, local, remote in (("wan", wan_ns, WAN_IP, WAN_GATEWAY), ("lan", lan_ns, LAN_IP, LAN_PEER)):
            if subprocess.run(["ip", "-n", main_ns, "link", "add", dev + "0", "type", "veth", "peer", "name",
                               dev + "1", "netns", peer_ns], capture_output=True).returncode != 0:
                skip("cannot create a veth pair")
            ip("-n", main_ns, "addr", "add", local + "/24", "dev", dev + "0")
            ip("-n", peer_ns, "addr", "add", remote + "/24", "dev", dev + "1")
            ip("-n", main_ns, "link", "set", dev + "0", "up")
            ip("-n", peer_ns, "link", "set", dev + "1", "up")
        ip("-n", main_ns, "route", "add", "default", "via", WAN_GATEWAY, "dev", "wan0")
        ip("-n", wan_ns, "addr", "add", BEHIND_DEFAULT + "/32", "dev", "wan1")
        code = subprocess.run(["ip", "netns", "exec", main_ns, "/usr/bin/python3", os.path.abspath(__file__),
                               "--inside", "--exe", args.exe, "--wan-ns", wan_ns, "--lan-ns", lan_ns],
                              timeout=600).returncode
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True)
    sys.exit(code)


if __name__ == "__main__":
    main()
