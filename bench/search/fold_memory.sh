#!/usr/bin/env bash
# The memory of a running `serve` (native search store) around the folds that follow large batches of changes,
# measured on the process itself while clients search: RSS before the batch (and before the searches start), the
# peak while the batch is written, caught up and folded (VmHWM, reset through /proc/PID/clear_refs just before the
# batch; also sampled every 0.1 s), RSS once the import has ended and the fold is done, and 30 s later. One fresh copy
# of the database per kind of batch.
#
# Usage: bench/search/fold_memory.sh DATABASE [KIND...]
#   DATABASE  a corpus database with its store file (DATABASE.search), for example one made by
#             `qb-store-bench --torrents 1000000 --database DATABASE --fold-memory`; it is copied, never changed
#   KIND      peers:     import-peers of ROWS existing torrents (new peer counts, one transaction)
#             summaries: import-summaries of ROWS new torrents (committed every 10,000 rows)
#             bulk:      import-summaries --rebuild-fts of ROWS new torrents (one transaction)
#             trickle:   import-peers of TRICKLE_ROWS existing torrents, 1,000 rows every 2.5 s: the overlay fills
#                        by small batches and a routine fold follows, the store answering searches throughout
#             series:    BATCHES import-peers batches of ROWS torrents each (batch i from torrent i x ROWS on,
#                        wrapping round the corpus), INTERVAL s apart, the second landing as the first fold starts;
#                        prints every fold's RSS as it started, its peak and the RSS after it (fold_driver.py)
#             cost-peers, cost-new: no fold: the RSS one overlay entry costs, from import-peers of COST_ROWS
#                        existing torrents, or import-summaries of COST_ROWS new ones, caught up whole; no searches
#                        unless COST_SEARCHERS clients search throughout (their own memory then counts too)
#             default: peers summaries bulk
# Environment: ROWS (200000), TRICKLE_ROWS (55000: past the fold bound at 1M), COST_ROWS (50000: at the fold bound
# at 1M), COST_SEARCHERS (0), BATCHES (6), INTERVAL (150),
# SEARCHERS (search clients running throughout, 4; 0 for none), SEED (the corpus seed, 1), BUILD (build dir), WORK
# (where the scratch folder goes, default beside DATABASE; it needs about the database's size), TIMELINE (a file
# prefix: RSS every 20 ms with the server's log lines, to see where a peak comes from).
set -euo pipefail
database=${1:?usage: fold_memory.sh DATABASE [KIND...]}
shift
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(peers summaries bulk)
rows=${ROWS:-200000}
seed=${SEED:-1}
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$(cd "$here/../.." && pwd)/build}
[ -f "$database.search" ] || { echo "no store file $database.search: build it first" >&2; exit 1; }
work=$(mktemp -d "${WORK:-$(dirname "$database")}/fold-memory.XXXXXX")

pid=
searchers=
# CLIENTS clients searching the server on $port until stop_searches.
start_searches() {
  rm -f "$work/stop-searches"
  python3 "$here/fold_driver.py" searches --port "$port" --clients "$1" --build "$build" \
    --seed "$seed" --stop-file "$work/stop-searches" > "$work/searches.txt" &
  searchers=$!
}
stop_searches() {
  if [ -n "$searchers" ]; then touch "$work/stop-searches"; wait "$searchers" || true; searchers=; fi
}
cleanup() {
  stop_searches
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Lines of the corpus's first ROWS torrents with new peer counts, or ROWS torrents past its end.
input_for() {
  local count
  count=$(sqlite_count)
  case "$1" in
    peers | trickle | cost-peers)
      "$build/bench/corpus/qb-corpus" --seed "$seed" --count "$(rows_of "$1")" |
        python3 -c 'import json, sys
for line in sys.stdin:
    r = json.loads(line)
    print(json.dumps({"info_hash": r["info_hash"], "seeders": r["seeders"] + 1, "leechers": r["leechers"]}))'
      ;;
    summaries | bulk | cost-new)
      "$build/bench/corpus/qb-corpus" --seed "$seed" --start "$count" --count "$(rows_of "$1")" ;;
    series) ;;  # written batch by batch by fold_driver.py
    *) echo "unknown kind $1" >&2; exit 2 ;;
  esac
}
rows_of() {
  case "$1" in
    trickle) echo "${TRICKLE_ROWS:-55000}" ;;
    cost-*) echo "${COST_ROWS:-50000}" ;;
    *) echo "$rows" ;;
  esac
}
sqlite_count() {
  python3 -c 'import sqlite3, sys; print(sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
.execute("select value from bench_corpus").fetchone()[0].split(":")[1])' "$database"
}

for kind in "${kinds[@]}"; do
  rm -rf "${work:?}"/*
  input_for "$kind" > "$work/input.ndjson"
  for suffix in "" -wal -shm .search; do
    if [ -e "$database$suffix" ]; then cp "$database$suffix" "$work/db$suffix"; fi
  done
  port=$(free_port)
  cat > "$work/config.toml" <<TOML
[server]
bind = "127.0.0.1:$port"
# The search clients all come from one address.
requests_per_minute = 100000
burst = 100000
[database]
path = "$work/db"
search_backend = "native"
TOML
  NO_COLOR=1 SPDLOG_LEVEL=quillbarrow=info "$build/quillbarrow" --config "$work/config.toml" serve > "$work/serve.log" 2>&1 &
  pid=$!
  for _ in $(seq 1200); do
    curl -sf "http://127.0.0.1:$port/api/v1/search/stats" 2>/dev/null | grep -q '"state":"ready"' && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/serve.log" >&2; exit 1; }
    sleep 0.5
  done
  sleep 10  # the warm-up's catch-up and the first refresh cycles settle
  before=$(kib "$pid" VmRSS)
  if [ "${kind#cost-}" != "$kind" ]; then
    case "$kind" in
      cost-peers) command=(import-peers) ;;
      cost-new) command=(import-summaries) ;;
    esac
    if [ "${COST_SEARCHERS:-0}" -gt 0 ]; then
      start_searches "$COST_SEARCHERS"
      sleep 30  # the searches' connections and caches settle
      before=$(kib "$pid" VmRSS)
    fi
    "$build/quillbarrow" --config "$work/config.toml" "${command[@]}" --path "$work/input.ndjson" > "$work/import.json"
    cost_rows=$(rows_of "$kind")
    for _ in $(seq 1200); do
      overlay=$(curl -sf "http://127.0.0.1:$port/api/v1/search/stats" | python3 -c 'import json, sys
print(json.load(sys.stdin).get("overlay_documents") or 0)')
      [ "$overlay" -ge "$cost_rows" ] && break
      sleep 0.5
    done
    sleep 10  # the last catch-up's reading is freed
    after=$(kib "$pid" VmRSS)
    stop_searches
    grep -o 'Native search fold.*' "$work/serve.log" | head -3 || true
    cat "$work/searches.txt" 2>/dev/null | sed 's/^/  /' || true
    echo "$kind: $cost_rows rows ($(tr -d '\n ' < "$work/import.json")), overlay $overlay: RSS before $(mib "$before") MiB," \
      "after $(mib "$after") MiB, $(awk -v a="$after" -v b="$before" -v n="$overlay" 'BEGIN { printf "%.2f", (a - b) * 1024 / n / 1000 }') KB per overlay entry"
    kill -TERM "$pid"
    wait "$pid" || true
    pid=
    continue
  fi
  if [ "${SEARCHERS:-4}" -gt 0 ]; then
    start_searches "${SEARCHERS:-4}"
    sleep 10  # the searches' connections and caches settle
  fi
  if [ "$kind" = series ]; then
    python3 "$here/fold_driver.py" series --pid "$pid" --log "$work/serve.log" --exe "$build/quillbarrow" \
      --config "$work/config.toml" --work "$work" --build "$build" --seed "$seed" --corpus "$(sqlite_count)" \
      --rows "$rows" --batches "${BATCHES:-6}" --interval "${INTERVAL:-150}" --before "$before"
    stop_searches
    cat "$work/searches.txt" 2>/dev/null || true
    kill -TERM "$pid"
    wait "$pid" || true
    pid=
    continue
  fi
  searching=$(kib "$pid" VmRSS)
  echo 5 > "/proc/$pid/clear_refs"
  if [ -n "${TIMELINE:-}" ]; then
    python3 - "$pid" "$work/serve.log" > "$TIMELINE.$kind" <<'PY' &
import os, sys, time
pid, log = sys.argv[1], open(sys.argv[2])
log.seek(0, 2)
start, last = time.monotonic(), 0
while os.path.exists(f"/proc/{pid}"):
    try:
        status = {l.split(":")[0]: int(l.split()[1]) // 1024 for l in open(f"/proc/{pid}/status") if l.startswith("Rss")}
        rss = sum(status.values())
    except (OSError, ValueError):
        break
    lines = [l.rstrip() for l in log.readlines()]
    if abs(rss - last) >= 8 or lines:
        parts = f"(anon {status.get('RssAnon', 0)}, file {status.get('RssFile', 0)}, shmem {status.get('RssShmem', 0)})"
        print(f"{time.monotonic() - start:8.2f} s {rss:6d} MiB {parts}", *(l[-160:] for l in lines), sep="\n  " if lines else "", flush=True)
        last = rss
    time.sleep(0.02)
PY
  fi
  started=$(date +%s.%N)
  case "$kind" in
    peers | trickle) command=(import-peers) ;;
    summaries) command=(import-summaries) ;;
    bulk) command=(import-summaries --rebuild-fts) ;;
  esac
  if [ "$kind" = trickle ]; then
    split -l 1000 "$work/input.ndjson" "$work/part."
    (
      for part in "$work"/part.*; do
        "$build/quillbarrow" --config "$work/config.toml" import-peers --path "$part" > "$work/import.json"
        sleep 2.5
      done
    ) &
  else
    "$build/quillbarrow" --config "$work/config.toml" "${command[@]}" --path "$work/input.ndjson" > "$work/import.json" &
  fi
  importer=$!
  imported=
  sampled=$before
  for _ in $(seq 12000); do
    now=$(kib "$pid" VmRSS)
    [ "$now" -gt "$sampled" ] && sampled=$now
    if [ -z "$imported" ] && ! kill -0 "$importer" 2>/dev/null; then
      wait "$importer"
      imported=$(date +%s.%N)
    fi
    [ -n "$imported" ] && grep -q 'Native search folded\|Native search fold failed' "$work/serve.log" && break
    sleep 0.1
  done
  folded=$(date +%s.%N)
  peak=$(kib "$pid" VmHWM)
  after=$(kib "$pid" VmRSS)
  sleep 30
  later=$(kib "$pid" VmRSS)
  stop_searches
  overlay=$(curl -sf "http://127.0.0.1:$port/api/v1/search/stats" | python3 -c 'import json, sys
print(json.load(sys.stdin).get("overlay_documents", "?"))')
  echo "$kind: $(rows_of "$kind") rows ($(tr -d '\n ' < "$work/import.json")), import $(awk -v a="$started" -v b="$imported" 'BEGIN { printf "%.1f", b - a }') s, fold done $(awk -v a="$started" -v b="$folded" 'BEGIN { printf "%.1f", b - a }') s after the import began"
  grep -o 'Native search fold.*' "$work/serve.log" | head -3
  cat "$work/searches.txt" 2>/dev/null | sed 's/^/  /' || true
  echo "  RSS before $(mib "$before") MiB (searching $(mib "$searching") MiB), peak $(mib "$peak") MiB (sampled $(mib "$sampled") MiB), $(awk -v p="$peak" -v b="$before" 'BEGIN { printf "%.2f", p / b }')x before; after the fold $(mib "$after") MiB, 30 s later $(mib "$later") MiB (overlay $overlay)"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
done
