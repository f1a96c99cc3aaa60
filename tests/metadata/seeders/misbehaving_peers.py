#!/usr/bin/python3
"""Peers that misbehave on purpose, for the metadata fetcher's tests: raw sockets, no BitTorrent library.

Each behaviour listens on its own port of --ip and answers any info hash:
  hash_mismatch     both handshakes, then serves a valid info dictionary of another torrent
  oversize          announces a metadata_size far above any limit
  stall_mid_piece   both handshakes, then half of the first piece and silence
  garbage           the handshake, then bytes that frame nothing sensible
  no_extension      a handshake without the extension-protocol bit
Prints one JSON line {"behaviour": "ip:port", ...} when listening, and runs until SIGTERM or the end of standard
input (with --watch-stdin). With --dht-node and --announce HEX, a libtorrent session on --ip announces each
such info hash to those nodes under the port of the behaviour given as HEX=behaviour.
Bind only loopback addresses or addresses of a network namespace made by the caller.
"""

import argparse
import json
import selectors
import signal
import socket
import sys
import threading
import time

BEHAVIOURS = ["hash_mismatch", "oversize", "stall_mid_piece", "garbage", "no_extension"]


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(bencode(x) for x in v) + b"e"
    if isinstance(v, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, x) for k, x in v.items())
        return b"d" + b"".join(bencode(k) + bencode(x) for k, x in items) + b"e"
    raise TypeError(type(v))


def frame(body):
    return len(body).to_bytes(4, "big") + body


def extended(ext_id, payload):
    return frame(bytes([20, ext_id]) + payload)


OTHER_INFO = bencode({"name": "not the torrent you asked for", "length": 1, "piece length": 16384,
                      "pieces": b"\x00" * 20})


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def handshake(info_hash, extension=True):
    reserved = bytearray(8)
    if extension:
        reserved[5] = 0x10
    return bytes([19]) + b"BitTorrent protocol" + bytes(reserved) + info_hash + b"-MB0001-misbehaving!"


def serve(conn, behaviour, stop):
    try:
        conn.settimeout(30)
        hs = recv_exact(conn, 68)
        info_hash = hs[28:48]
        if behaviour == "no_extension":
            conn.sendall(handshake(info_hash, extension=False))
            stop.wait(30)
            return
        conn.sendall(handshake(info_hash))
        if behaviour == "garbage":
            conn.sendall(b"\x00\x00\x01\x00" + b"\xffgarbage" * 40 + b"\x14" * 64)
            stop.wait(30)
            return
        size = 1 << 40 if behaviour == "oversize" else len(OTHER_INFO)
        conn.sendall(extended(0, bencode({"m": {"ut_metadata": 3}, "metadata_size": size})))
        while not stop.is_set():
            length = int.from_bytes(recv_exact(conn, 4), "big")
            if length == 0:
                continue
            body = recv_exact(conn, length)
            if body[0] != 20 or body[1] != 3:
                continue
            message = extended(1, bencode({"msg_type": 1, "piece": 0}) + OTHER_INFO)
            if behaviour == "stall_mid_piece":
                conn.sendall(message[: len(message) // 2])
                stop.wait(30)
                return
            conn.sendall(message)
    except (OSError, ConnectionError):
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ip", default="127.0.0.1")
    ap.add_argument("--watch-stdin", action="store_true")
    ap.add_argument("--dht-node", action="append", default=[])
    ap.add_argument("--announce", action="append", default=[], help="HEX=behaviour")
    args = ap.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    listeners = {}
    sel = selectors.DefaultSelector()
    for b in BEHAVIOURS:
        s = socket.socket(socket.AF_INET6 if ":" in args.ip else socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((args.ip, 0))
        s.listen(64)
        s.setblocking(False)
        listeners[b] = s
        sel.register(s, selectors.EVENT_READ, b)
    addresses = {b: f"{args.ip}:{s.getsockname()[1]}" for b, s in listeners.items()}

    session = None
    if args.dht_node and args.announce:
        import libtorrent as lt  # only the announcing needs it
        session = lt.session({"listen_interfaces": f"{args.ip}:0", "outgoing_interfaces": args.ip,
                              "enable_dht": True, "enable_lsd": False, "enable_upnp": False,
                              "enable_natpmp": False, "dht_bootstrap_nodes": "",
                              "dht_restrict_routing_ips": False, "dht_restrict_search_ips": False,
                              "dht_ignore_dark_internet": False, "dht_prefer_verified_node_ids": False,
                              "dht_block_ratelimit": 100000})
        for node in args.dht_node:
            host, port = node.rsplit(":", 1)
            session.add_dht_node((host, int(port)))

    print(json.dumps(addresses), flush=True)
    if args.watch_stdin:
        def watch():
            while sys.stdin.buffer.read1(4096):
                pass
            stop.set()
        threading.Thread(target=watch, daemon=True).start()

    last_announce = 0.0
    while not stop.is_set():
        if session is not None and time.monotonic() - last_announce > 5:
            last_announce = time.monotonic()
            for item in args.announce:
                hex_hash, behaviour = item.split("=")
                port = listeners[behaviour].getsockname()[1]
                session.dht_announce(lt.sha1_hash(bytes.fromhex(hex_hash)), port, 0)
            session.pop_alerts()
        for key, _ in sel.select(timeout=0.2):
            try:
                conn, _ = key.fileobj.accept()
            except BlockingIOError:
                continue
            conn.setblocking(True)
            threading.Thread(target=serve, args=(conn, key.data, stop), daemon=True).start()
    for s in listeners.values():
        s.close()


if __name__ == "__main__":
    main()
