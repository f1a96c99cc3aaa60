"""What the Python test beds share: the skip rule, checks that wait for a condition, a free loopback port,
and the settings and main loop of the libtorrent sessions they run.

Scripts import it after putting this folder on sys.path:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "<up to tests>", "support", "python"))
"""

import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def skip(bed, reason):
    """Ends the script with status 77 (skipped), or 1 when CI=true, where every bed must run."""
    if os.environ.get("CI") == "true":
        print(f"{bed} cannot run in CI: {reason}", file=sys.stderr)
        sys.exit(1)
    print(f"SKIP: {reason}")
    sys.exit(77)


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def wait_for(what, cond, timeout):
    """The first true value of cond(), polled every 0.1 s; Failed after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    raise Failed(f"timed out waiting for {what}")


def run_in_temp_dir(bed, run, logs):
    """Runs `run(work)` in a fresh temporary folder, removed afterwards. Answers the exit status: 0 once it returns,
    1 when it raises (a failed check or a request that timed out), after printing the error and the tails of the
    `logs` (paths below the folder) that exist."""
    work = tempfile.mkdtemp(prefix=f"qb-{bed.replace(' ', '-')}-")
    try:
        run(work)
        print(f"{bed}: all checks passed")
        return 0
    except Exception as e:
        print(f"FAILED: {e!r}", file=sys.stderr)
        for name in logs:
            p = os.path.join(work, name)
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    print(f"--- {name} (tail)\n" + f.read()[-4000:], file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_in_loopback_namespace(bed, name, command):
    """Ends the script with the status of `command`, run inside a network namespace of its own that holds only
    loopback (named `name`-<pid>, deleted afterwards). Skips (see skip) where root, the ip command,
    python3-libtorrent or the namespace are missing. `ip netns exec` also gives the command a mount namespace of
    its own, so a file system it mounts stays inside it."""
    if os.geteuid() != 0:
        skip(bed, "needs root for a network namespace")
    if shutil.which("ip") is None:
        skip(bed, "no ip command")
    if subprocess.run(["/usr/bin/python3", "-c", "import libtorrent"], capture_output=True).returncode != 0:
        skip(bed, "no python3-libtorrent")
    ns = f"{name}-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
        skip(bed, "cannot create a network namespace")
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        code = subprocess.run(["ip", "netns", "exec", ns, *command], timeout=900).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", ns], capture_output=True)
    sys.exit(code)


def free_port(ip):
    s = socket.socket()
    s.bind((ip, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def session_settings(listen, ip, dht, **more):
    """libtorrent settings for a session of a bed: every node and seeder on one host and in one /10, so none of the
    rules meant for the open internet, no routers and no public name; `more` adds or overrides settings."""
    settings = {
        "listen_interfaces": listen,
        "outgoing_interfaces": ip,
        "enable_dht": dht,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        # No routers: libtorrent never keeps a router in its routing table, so the bed's nodes meet through
        # add_dht_node instead, and no public name is ever looked up.
        "dht_bootstrap_nodes": "",
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "dht_ignore_dark_internet": False,
        "dht_prefer_verified_node_ids": False,
        "dht_block_ratelimit": 100000,
        "dht_announce_interval": 10,
        "allow_multiple_connections_per_ip": True,
    }
    settings.update(more)
    return settings


class StopSignals:
    """Set by SIGTERM or SIGINT."""

    def __init__(self):
        self.stopped = False
        signal.signal(signal.SIGTERM, self._stop)
        signal.signal(signal.SIGINT, self._stop)

    def _stop(self, *_):
        self.stopped = True


def next_round(watch_stdin):
    """Waits about 0.2 s. False once standard input has ended (with watch_stdin), so that a dying parent never
    leaves a bed process behind."""
    if watch_stdin:
        r, _, _ = select.select([sys.stdin], [], [], 0.2)
        return not (r and not sys.stdin.buffer.read1(4096))
    time.sleep(0.2)
    return True
