#!/usr/bin/python3
"""Sends one KRPC query to a DHT node and prints the decoded reply as JSON (bytes as hex). For checking the bed."""
import json
import os
import socket
import sys

import libtorrent as lt


def hexify(v):
    if isinstance(v, bytes):
        return v.hex()
    if isinstance(v, dict):
        return {k.decode(errors="replace"): hexify(x) for k, x in v.items()}
    if isinstance(v, list):
        return [hexify(x) for x in v]
    return v


def main():
    bind_ip, node, method = sys.argv[1], sys.argv[2], sys.argv[3]
    host, port = node.rsplit(":", 1)
    args = {b"id": os.urandom(20), b"target": os.urandom(20)}
    if method == "get_peers":
        args = {b"id": os.urandom(20), b"info_hash": bytes.fromhex(sys.argv[4])}
    q = lt.bencode({b"t": b"pr", b"y": b"q", b"q": method.encode(), b"a": args})
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind_ip, 0))
    s.settimeout(3)
    s.sendto(q, (host, int(port)))
    data, _ = s.recvfrom(8192)
    print(json.dumps(hexify(lt.bdecode(data))))


if __name__ == "__main__":
    main()
