#!/usr/bin/python3
"""Peers that misbehave on purpose, for the metadata fetcher's tests: raw sockets, no BitTorrent library.

Each behaviour listens on its own port of --ip and answers any info hash:
  hash_mismatch     both handshakes, then serves a valid info dictionary of another torrent
  oversize          announces a metadata_size far above any limit
  stall_mid_piece   both handshakes, then half of the first piece and silence
  garbage           the handshake, then bytes that frame nothing sensible
  no_extension      a handshake without the extension-protocol bit
Prints one JSON line {"behaviour": "ip:port", ...} when listening, and runs until SIGTERM or the end of standard
input (with --watch-stdin). With --dht-node and --announce HEX=behaviour, each such info hash is announced to
those DHT nodes (KRPC get_peers for a token, then announce_peer) under the port of that behaviour, every 5 s.
Bind only loopback addresses or addresses of a network namespace made by the caller.
"""

import argparse
import json
import os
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


def bdecode(data, i=0):
    """One value from data[i:]; answers (value, next index). Enough for KRPC replies."""
    c = data[i:i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        return int(data[i + 1:end]), end + 1
    if c == b"l":
        i += 1
        out = []
        while data[i:i + 1] != b"e":
            v, i = bdecode(data, i)
            out.append(v)
        return out, i + 1
    if c == b"d":
        i += 1
        out = {}
        while data[i:i + 1] != b"e":
            k, i = bdecode(data, i)
            v, i = bdecode(data, i)
            out[k] = v
        return out, i + 1
    colon = data.index(b":", i)
    n = int(data[i:colon])
    return data[colon + 1:colon + 1 + n], colon + 1 + n


def announce(ip, nodes, items, node_id):
    """Announces each (info_hash, port) to every node; a node that does not answer is skipped."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind((ip, 0))
        u.settimeout(1.0)
        for info_hash, port in items:
            for host, node_port in nodes:
                try:
                    u.sendto(bencode({"t": b"gp", "y": "q", "q": "get_peers",
                                      "a": {"id": node_id, "info_hash": info_hash}}), (host, node_port))
                    reply, _ = bdecode(u.recvfrom(8192)[0])
                    token = reply.get(b"r", {}).get(b"token")
                    if token is None:
                        continue
                    u.sendto(bencode({"t": b"ap", "y": "q", "q": "announce_peer",
                                      "a": {"id": node_id, "info_hash": info_hash, "port": port, "token": token,
                                            "implied_port": 0}}), (host, node_port))
                    u.recvfrom(8192)
                except (OSError, ValueError, IndexError, AttributeError):
                    continue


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

    nodes = [(n.rsplit(":", 1)[0], int(n.rsplit(":", 1)[1])) for n in args.dht_node]
    announced = []
    for item in args.announce:
        hex_hash, behaviour = item.split("=")
        announced.append((bytes.fromhex(hex_hash), listeners[behaviour].getsockname()[1]))
    node_id = os.urandom(20)

    print(json.dumps(addresses), flush=True)
    if args.watch_stdin:
        def watch():
            while sys.stdin.buffer.read1(4096):
                pass
            stop.set()
        threading.Thread(target=watch, daemon=True).start()

    last_announce = 0.0
    while not stop.is_set():
        if nodes and announced and time.monotonic() - last_announce > 5:
            last_announce = time.monotonic()
            threading.Thread(target=announce, args=(args.ip, nodes, announced, node_id), daemon=True).start()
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
