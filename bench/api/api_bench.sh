#!/usr/bin/env bash
# The HTTP API under load on loopback, with the rate limit raised (all load comes from one address):
#   1. requests/s and p99 of /healthz and of the /api/v1/search mix at 64 connections, and the same search mix
#      in-process on search_torrents from 64 threads;
#   2. 2,000 keep-alive connections running the search mix, where no request may fail other than with 429/503,
#      with the server's RSS sampled every 5 s.
# Usage: bench/api/api_bench.sh [ROWS] [SECONDS] [SOAK_SECONDS] (defaults 200000, 10, 60); BUILD = build dir.
set -euo pipefail
rows=${1:-200000}
secs=${2:-10}
soak=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$(cd "$here/../.." && pwd)/build}
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
threads=$(( $(nproc) > 8 ? 8 : $(nproc) ))

echo "corpus: $rows torrents"
"$build/bench/api/qb-bench-api-server" --db "$work/api.db" --rows "$rows" --queries "$work/queries.txt" --prepare-only

"$build/bench/api/qb-bench-api-server" --db "$work/api.db" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do grep -q '^port=' "$work/server.log" && break; sleep 0.05; done
port=$(sed -n 's/^port=//p' "$work/server.log")
[[ -n $port ]] || { cat "$work/server.log"; exit 1; }
url="http://127.0.0.1:$port"

run() {  # label, connections, seconds, client timeout, [PATH_ONLY]
  echo "$1: $2 connections, $3 s"
  PATH_ONLY=${5:-} QUERIES="$work/queries.txt" wrk -t "$threads" -c "$2" -d "$3s" --timeout "$4" \
    -s "$here/mix.lua" "$url" | sed -n '/^  status\|^  socket\|^  requests\|^  failed/p' | tee "$work/last"
}

run "/healthz" 64 "$secs" 10s /healthz
run "/api/v1/search mix" 64 "$secs" 10s
"$build/bench/api/qb-bench-search-inprocess" --db "$work/api.db" --queries "$work/queries.txt" --threads 64 \
  --seconds "$secs"
# 2,000 clients queue for the searches (each route admits 64 at a time and makes the rest wait), so answers
# take seconds: the client waits up to a minute before it counts a request as failed.
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$server_pid/status"; }
( while kill -0 "$server_pid" 2>/dev/null; do echo "$(date +%s) $(rss_kib)"; sleep 5; done ) > "$work/rss" &
sampler=$!
run "soak: search mix" 2000 "$soak" 60s
kill "$sampler" 2>/dev/null || true
# RSS over the soak: the first third is warm-up; after it the figure should stay flat.
awk -v n="$(wc -l < "$work/rss")" '
  NR == 1 { first = $2 }
  NR > n / 3 { if (!warm) warm = $2; if ($2 > max) max = $2; last = $2 }
  END { printf "soak RSS: start %d MiB, after warm-up %d MiB, peak after warm-up %d MiB, end %d MiB\n",
        first / 1024, warm / 1024, max / 1024, last / 1024 }' "$work/rss"
failed=$(sed -n 's/^  failed requests (other than 429\/503): //p' "$work/last")
if [[ $failed != 0 ]]; then echo "FAIL: $failed requests failed during the soak"; exit 1; fi
echo "soak passed: no request failed other than with 429/503"
