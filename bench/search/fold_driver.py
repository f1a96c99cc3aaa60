#!/usr/bin/env python3
"""Helpers of fold_memory.sh, for a running `serve`.

searches: CLIENTS keep-alive clients asking /api/v1/search with words of the corpus (every sort, two categories,
    two offsets) until STOP_FILE appears; prints the number of answers and of failures.
series: BATCHES import-peers batches of ROWS torrents each (batch i: the torrents from i x ROWS on, wrapping round
    the corpus, each with new peer counts), INTERVAL seconds apart, the second one fired as soon as the first batch's
    fold has started (a batch landing during a fold); samples the server's RSS every 0.1 s and prints, for every
    fold, the RSS before it, its peak (VmHWM since the previous fold ended) and the RSS once it has ended, against the
    RSS before the first batch.
"""
import argparse
import http.client
import json
import os
import random
import re
import subprocess
import sys
import threading
import time


def corpus_lines(build, seed, start, count):
    out = subprocess.run([f"{build}/bench/corpus/qb-corpus", "--seed", str(seed), "--start", str(start), "--count",
                          str(count)], check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def searches(args):
    words = set()
    for record in corpus_lines(args.build, args.seed, 0, 3000):
        words.update(w.lower() for w in re.findall(r"[A-Za-z]{3,}", record["name"]))
    words = sorted(words)
    sorts = ["", "&sort=seeders", "&sort=time", "&sort=size", "&sort=name", "&sort=leechers"]
    extras = ["", "", "&category=video", "&category=music", "&offset=20"]
    counts = {"answers": 0, "failures": 0}
    lock = threading.Lock()

    def client(number):
        rng = random.Random(number)
        connection = None
        while not os.path.exists(args.stop_file):
            query = rng.choice(words)
            if rng.random() < 0.2:
                query = query[:3]
            elif rng.random() < 0.2:
                query += " " + rng.choice(words)
            path = "/api/v1/search?q=" + query.replace(" ", "+") + rng.choice(sorts) + rng.choice(extras)
            ok = False
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=60)
                connection.request("GET", path)
                response = connection.getresponse()
                response.read()
                ok = response.status == 200
            except (OSError, http.client.HTTPException):
                connection = None
            with lock:
                counts["answers" if ok else "failures"] += 1

    threads = [threading.Thread(target=client, args=(n,)) for n in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"searches: {args.clients} clients, {counts['answers']} answered, {counts['failures']} failed")


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def mib(kib):
    return f"{kib / 1024:.0f} MiB"


def series(args):
    pid = args.pid
    log = open(args.log)
    log.seek(0, 2)
    started = time.monotonic()
    now = lambda: time.monotonic() - started
    before = args.before or status_kib(pid, "VmRSS")
    searching = status_kib(pid, "VmRSS")
    reset_peak(pid)
    print(f"series: {args.batches} batches of {args.rows} peer counts, {args.interval:.0f} s apart (the second as the "
          f"first fold starts); RSS before {mib(before)}, with the searches running {mib(searching)}", flush=True)

    corpus = args.corpus
    importers = []  # (batch, Popen, started)
    next_batch = 0
    fired_at = []
    fold = None  # the fold under way: start time, its log line, RSS as it started
    folds_done = 0
    max_rss = before
    last_fold_end = None
    last_import_end = None
    fold_after_last_import = False
    highest_peak = before
    ratio = lambda kib: f"{kib / before:.2f}x"

    def fire(batch):
        lines = corpus_lines(args.build, args.seed, (batch * args.rows) % corpus, min(args.rows, corpus))
        path = os.path.join(args.work, f"batch{batch}.ndjson")
        with open(path, "w") as f:
            for r in lines:
                f.write(json.dumps({"info_hash": r["info_hash"], "seeders": r["seeders"] + batch + 1,
                                    "leechers": r["leechers"]}) + "\n")
        process = subprocess.Popen([args.exe, "--config", args.config, "import-peers", "--path", path],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        importers.append((batch, process, now()))
        fired_at.append(now())
        print(f"{now():7.1f} s  batch {batch + 1} fired, RSS {mib(status_kib(pid, 'VmRSS'))}", flush=True)

    while True:
        time.sleep(0.1)
        if not os.path.exists(f"/proc/{pid}"):
            print("the server ended", flush=True)
            return 1
        rss = status_kib(pid, "VmRSS")
        max_rss = max(max_rss, rss)
        for line in log.readlines():
            if "Native search fold started" in line:
                fold = (now(), line.split("fold started", 1)[1].strip(), rss)
                if next_batch == 1:
                    fire(1)  # lands during the first fold
                    next_batch = 2
                if last_import_end is not None and next_batch >= args.batches:
                    fold_after_last_import = True
            elif "Native search folded" in line or "Native search fold failed" in line:
                folds_done += 1
                peak = status_kib(pid, "VmHWM")
                highest_peak = max(highest_peak, peak)
                after = status_kib(pid, "VmRSS")
                start, what, at_start = fold or (now(), "?", rss)
                outcome = "folded" if "folded" in line else "FAILED"
                print(f"{now():7.1f} s  fold {folds_done} {outcome} after {now() - start:.0f} s ({what}): RSS as it "
                      f"started {mib(at_start)}, peak since the last fold {mib(peak)} ({ratio(peak)}), "
                      f"after {mib(after)} ({ratio(after)})", flush=True)
                reset_peak(pid)
                fold = None
                last_fold_end = now()
            elif " ERROR " in line:
                print(f"{now():7.1f} s  {line.strip()[-200:]}", flush=True)
        for entry in list(importers):
            batch, process, at = entry
            if process.poll() is not None:
                output = process.stdout.read().strip().replace("\n", " ")
                print(f"{now():7.1f} s  batch {batch + 1} imported in {now() - at:.0f} s ({output}), RSS {mib(rss)}",
                      flush=True)
                importers.remove(entry)
                if process.returncode != 0:
                    return 1
                if not importers and next_batch >= args.batches:
                    last_import_end = now()
        due = next_batch == 0 or (next_batch < args.batches and
                                  now() >= fired_at[0] + max(next_batch - 1, 1) * args.interval)
        if due:
            fire(next_batch)
            next_batch += 1
        if last_import_end is not None and fold_after_last_import and fold is None and folds_done > 0:
            break
        if last_import_end is not None and now() - last_import_end > args.settle:
            print(f"{now():7.1f} s  no fold took the last batch in within {args.settle:.0f} s", flush=True)
            break
    time.sleep(30)
    later = status_kib(pid, "VmRSS")
    highest = max(highest_peak, status_kib(pid, "VmHWM"))
    print(f"series: RSS before {mib(before)}, highest peak {mib(highest)} ({ratio(highest)}; sampled "
          f"{mib(max_rss)}), 30 s after the last fold {mib(later)} ({ratio(later)})", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("searches")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--clients", type=int, default=4)
    s.add_argument("--stop-file", required=True)
    s.add_argument("--build", required=True)
    s.add_argument("--seed", type=int, default=1)
    r = sub.add_parser("series")
    r.add_argument("--pid", type=int, required=True)
    r.add_argument("--log", required=True)
    r.add_argument("--exe", required=True)
    r.add_argument("--config", required=True)
    r.add_argument("--work", required=True)
    r.add_argument("--build", required=True)
    r.add_argument("--seed", type=int, default=1)
    r.add_argument("--corpus", type=int, required=True)
    r.add_argument("--rows", type=int, default=200000)
    r.add_argument("--batches", type=int, default=6)
    r.add_argument("--interval", type=float, default=150)
    r.add_argument("--before", type=int, default=0, help="the RSS (KiB) the ratios are taken against")
    r.add_argument("--settle", type=float, default=900)
    args = parser.parse_args()
    sys.exit(searches(args) if args.command == "searches" else series(args))


if __name__ == "__main__":
    main()
