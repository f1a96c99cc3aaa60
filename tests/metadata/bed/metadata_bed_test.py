#!/usr/bin/python3
"""The whole road of a discovered torrent, in a network namespace made here: libtorrent DHT nodes, libtorrent
seeders announcing 52 v1 torrents (single-file, multi-file, nested Unicode folders) and one hybrid torrent, and
scripted misbehaving peers announced for five made-up info hashes. `quillbarrow serve` with the DHT enabled must
store every real torrent with its name, files and sizes as the seeder has them and source "dht", store nothing of
the misbehaving peers, count every outcome, and keep running.

Exit status 0 on success, 1 on failure, 77 when this machine cannot host the bed (not root, no `ip netns`, no
python3-libtorrent), which is a failure when CI=true. Every process started here is ended by its id, and the
namespace is deleted on every way out.
"""

import argparse
import functools
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDERS = os.path.join(HERE, "..", "seeders", "seeders.py")
MISBEHAVING = os.path.join(HERE, "..", "seeders", "misbehaving_peers.py")
DHT_BED = os.path.join(HERE, "..", "..", "dht", "bed", "dht_bed.py")
sys.path.insert(0, os.path.join(HERE, "..", "..", "support", "python"))
import bed_support  # noqa: E402

SELF = "100.64.0.1"
SEEDER_IP = "100.64.201.1"
BAD_IP = "100.64.202.1"
NODES = 4
TORRENTS = 52
HTTP_PORT = 27183
METADATA_CONCURRENCY = 64
# What each misbehaving peer makes the fetcher log when its resolution fails.
BEHAVIOURS = {
    "hash_mismatch": "metadata hash does not match info hash",
    "oversize": "peer metadata size is outside configured bounds",
    "stall_mid_piece": "peer metadata request timed out",
    "garbage": "peer message exceeds safety limit",
    "no_extension": "peer does not support the extension protocol",
}


skip = functools.partial(bed_support.skip, "metadata bed")


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


class Bed:
    def __init__(self, ns):
        self.ns = ns
        self.procs = []

    def up(self):
        run("ip", "netns", "add", self.ns)
        run("ip", "-n", self.ns, "link", "set", "lo", "up")
        for ip in [SELF, SEEDER_IP, BAD_IP, "100.64.200.1"] + self.node_ips():
            run("ip", "-n", self.ns, "addr", "add", f"{ip}/32", "dev", "lo")
        run("ip", "netns", "exec", self.ns, "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
            "net.ipv4.conf.lo.rp_filter=0", check=False)

    def node_ips(self):
        return [f"100.64.{k}.1" for k in range(1, NODES + 1)]

    def start(self, args, stdout=subprocess.PIPE, stdin=subprocess.PIPE, log=None):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns] + args, stdin=stdin, stdout=stdout,
                             stderr=log if log else subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def exec(self, *args):
        return run("ip", "netns", "exec", self.ns, *args, check=False)

    def down(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        run("ip", "netns", "del", self.ns, check=False)


def ready_line(proc, timeout):
    import select
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        r, _, _ = select.select([proc.stdout], [], [], 0.5)
        if r:
            chunk = proc.stdout.readline()
            if not chunk:
                break
            line += chunk
    if not line.endswith(b"\n"):
        raise RuntimeError(f"{proc.args} did not get ready")
    return json.loads(line)


def get_json(bed, path):
    r = bed.exec("curl", "-s", "-m", "5", "-w", "\n%{http_code}", f"http://{SELF}:{HTTP_PORT}{path}")
    body, _, code = r.stdout.rpartition("\n")
    try:
        return int(code), json.loads(body) if body else None
    except ValueError:
        return int(code or 0), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--timeout", type=float, default=300)
    args = ap.parse_args()

    if os.geteuid() != 0:
        skip("needs root for ip netns")
    if shutil.which("ip") is None or shutil.which("curl") is None:
        skip("iproute2 and curl are needed")
    if subprocess.run(["/usr/bin/python3", "-c", "import libtorrent"], capture_output=True).returncode != 0:
        skip("python3-libtorrent is not installed")
    probe = f"qb-md-probe-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        skip("cannot create a network namespace here")
    run("ip", "netns", "del", probe)

    work = tempfile.mkdtemp(prefix="qb-md-bed-")
    bed = Bed(f"qb-md-{os.getpid()}")
    failures = []
    try:
        bed.up()
        nodes = bed.start(["/usr/bin/python3", DHT_BED, "--dir", os.path.join(work, "nodes"), "--torrents", "0",
                           "--seeder", "100.64.200.1", "--watch-stdin"]
                          + sum((["--node", ip] for ip in bed.node_ips()), []))
        ready_line(nodes, 60)
        node_addrs = [f"{ip}:6881" for ip in bed.node_ips()]
        dht_args = sum((["--dht-node", a] for a in node_addrs), [])
        seeders = bed.start(["/usr/bin/python3", SEEDERS, "--ip", SEEDER_IP, "--seeders", "2", "--torrents",
                             str(TORRENTS), "--hybrid", "--dir", os.path.join(work, "seeds"), "--watch-stdin"]
                            + dht_args)
        seeded = ready_line(seeders, 300)
        rng = random.Random(7)
        bad_hashes = {b: "".join(rng.choice("0123456789abcdef") for _ in range(40)) for b in BEHAVIOURS}
        bad = bed.start(["/usr/bin/python3", MISBEHAVING, "--ip", BAD_IP, "--watch-stdin"] + dht_args
                        + sum((["--announce", f"{h}={b}"] for b, h in bad_hashes.items()), []))
        ready_line(bad, 60)

        config = os.path.join(work, "quillbarrow.toml")
        with open(config, "w") as f:
            f.write(f"""[server]
bind = "{SELF}:{HTTP_PORT}"
requests_per_minute = 100000
burst = 100000

[database]
path = "{os.path.join(work, 'qb.db')}"

[dht]
enabled = true
bind = "{SELF}:27184"
bootstrap_routers = {json.dumps(node_addrs)}
sample_revisit_min_seconds = 1
sample_source_only = false
# A hash whose first lookup or fetch lost a race with a busy machine is sampled and tried again
# instead of being remembered as seen for an hour.
seen_hash_ttl_hours = 0

[metadata]
concurrency = {METADATA_CONCURRENCY}
peer_timeout_seconds = 3
timeout_seconds = 10

[preview]
data_dir = "{os.path.join(work, 'preview')}"
""")
        log = open(os.path.join(work, "serve.log"), "wb")
        serve = bed.start(["env", "SPDLOG_LEVEL=quillbarrow=info,quillbarrow::metadata=debug", "NO_COLOR=1", args.exe,
                           "--config", config, "serve"], stdout=log, stdin=subprocess.DEVNULL, log=log)
        log_path = os.path.join(work, "serve.log")

        def failures_logged():
            with open(log_path, "rb") as f:
                text = f.read().decode(errors="replace")
            return {b for b, message in BEHAVIOURS.items()
                    if f"metadata resolution failed error={message}" in text
                    or f'metadata resolution failed error="{message}"' in text}

        wanted = {t["info_hash"]: t for t in seeded["torrents"]}
        stored = {}
        stats = {}
        deadline = time.monotonic() + args.timeout
        while time.monotonic() < deadline:
            if serve.poll() is not None:
                failures.append(f"serve ended with status {serve.returncode}")
                break
            for h in list(wanted):
                if h in stored:
                    continue
                code, doc = get_json(bed, f"/api/v1/torrents/{h}")
                if code == 200:
                    stored[h] = doc
            _, stats = get_json(bed, "/api/v1/crawler/stats")
            stats = stats or {}
            if len(stored) == len(wanted) and failures_logged() == set(BEHAVIOURS):
                break
            time.sleep(1)
        # Let resolutions still under way end before the counters are compared.
        for _ in range(30):
            _, stats = get_json(bed, "/api/v1/crawler/stats")
            stats = stats or {}
            if stats.get("metadata_attempts") == stats.get("metadata_successes", 0) + stats.get("metadata_failures", 0):
                break
            time.sleep(1)

        if len(stored) != len(wanted):
            failures.append(f"stored {len(stored)} of {len(wanted)} torrents")
        for h, t in wanted.items():
            doc = stored.get(h)
            if doc is None:
                continue
            files = sorted(((f["path"], f["size"]) for f in doc.get("files", [])))
            expected = sorted(((f["path"], f["size"]) for f in t["files"]))
            if doc.get("name") != t["name"]:
                failures.append(f"{h}: name {doc.get('name')!r}, seeder has {t['name']!r}")
            if files != expected:
                failures.append(f"{h}: files {files}, seeder has {expected}")
            if doc.get("total_size") != sum(s for _, s in expected):
                failures.append(f"{h}: total_size {doc.get('total_size')}")
            if doc.get("source") != "dht":
                failures.append(f"{h}: source {doc.get('source')!r}")
        for b, h in bad_hashes.items():
            code, _ = get_json(bed, f"/api/v1/torrents/{h}")
            if code != 404:
                failures.append(f"{b}: torrent {h} answered {code}, expected 404")
        n = len(wanted)
        if stats.get("metadata_successes") != n or stats.get("torrents_indexed") != n:
            failures.append(f"successes {stats.get('metadata_successes')}, indexed {stats.get('torrents_indexed')}, "
                            f"expected {n}")
        missed = set(BEHAVIOURS) - failures_logged()
        if missed:
            failures.append(f"no failed resolution logged for the misbehaving peers {sorted(missed)}")
        if stats.get("metadata_failures", 0) < len(BEHAVIOURS):
            failures.append(f"failures {stats.get('metadata_failures')}, expected at least {len(BEHAVIOURS)}")
        # Hashes are sampled again and again here (no seen-hash memory), so a resolution may be under
        # way at any moment: every attempt has ended or is one of at most `concurrency` in flight.
        in_flight = stats.get("metadata_attempts", 0) - stats.get("metadata_successes", 0) - stats.get("metadata_failures", 0)
        if not 0 <= in_flight <= METADATA_CONCURRENCY:
            failures.append(f"attempts {stats.get('metadata_attempts')} is not successes + failures "
                            f"+ at most {METADATA_CONCURRENCY} in flight")
        if stats.get("metadata_peer_attempts", 0) < stats.get("metadata_attempts", 0):
            failures.append("fewer peer attempts than attempts")
        if serve.poll() is not None:
            failures.append(f"serve ended with status {serve.returncode}")
        print(json.dumps(stats, sort_keys=True))
    except Exception as e:  # a broken bed is a failed test, with the namespace still removed
        failures.append(f"bed error: {e}")
    finally:
        bed.down()
        if failures:
            log_path = os.path.join(work, "serve.log")
            if os.path.exists(log_path):
                with open(log_path, "rb") as f:
                    tail = f.read()[-4000:].decode(errors="replace")
                print("--- serve log (tail) ---\n" + tail, file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)

    for f in failures[:40]:
        print("FAIL:", f, file=sys.stderr)
    print(f"metadata bed: {0 if failures else 1} passed, {1 if failures else 0} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
