#!/usr/bin/env bash
# /api/v1/search under wrk on loopback, native search store against SQLite on one database: two `serve`
# processes, the same query mix, at 1 and 8 connections. Native searches take the store's one lock in turn,
# so the 8-connection figures show what that serialisation costs.
# Usage: bench/search/store_api_bench.sh [ROWS] [SECONDS] (defaults 200000, 10); BUILD = build dir.
set -euo pipefail
rows=${1:-200000}
secs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$(cd "$here/../.." && pwd)/build}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "corpus: $rows torrents"
"$build/bench/api/qb-bench-api-server" --db "$work/api.db" --rows "$rows" --queries "$work/queries.txt" --prepare-only

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
start() {  # name, backend -> sets url_<name>
  local port
  port=$(free_port)
  cat > "$work/$1.toml" <<TOML
[server]
bind = "127.0.0.1:$port"
requests_per_minute = 100000000
burst = 100000000
[database]
path = "$work/api.db"
search_backend = "$2"
[preview]
data_dir = "$work/preview-$1"
TOML
  SPDLOG_LEVEL=quillbarrow=info NO_COLOR=1 "$build/quillbarrow" --config "$work/$1.toml" serve > "$work/$1.log" 2>&1 &
  pids+=($!)
  printf -v "url_$1" '%s' "http://127.0.0.1:$port"
}

started=$(date +%s.%N)
SPDLOG_LEVEL=quillbarrow=warn "$build/quillbarrow" --config <(printf '[database]\npath = "%s"\n' "$work/api.db") \
  build-search-index > "$work/build.json"
echo "build-search-index: $(echo "$(date +%s.%N) - $started" | bc) s, file $(( $(stat -c %s "$work/api.db.search") / 1048576 )) MiB"
start native native
start sqlite sqlite
for _ in $(seq 600); do
  curl -sf "$url_native/api/v1/search/stats" | grep -q '"state":"ready"' && curl -sf "$url_sqlite/healthz" >/dev/null && break
  sleep 0.1
done
curl -sf "$url_native/api/v1/search/stats"; echo

for connections in 1 8; do
  for name in native sqlite; do
    url_var="url_$name"
    echo "$name, $connections connections, $secs s"
    QUERIES="$work/queries.txt" wrk -t "$connections" -c "$connections" -d "${secs}s" --timeout 10s \
      -s "$here/../api/mix.lua" "${!url_var}" | sed -n '/^  status\|^  socket\|^  requests\|^  failed/p'
  done
done
