#!/usr/bin/env bash
# The reader table's costs: executable size with and without the embedded files, the time to generate and compile
# the table, a cold `serve` start (exec to the first /healthz answer), and requests/s on loopback for a 1 MB file
# and for its 304 revalidation.
# Usage: bench/reader/reader_bench.sh [SECONDS] (default 10); BUILD = build dir.
set -euo pipefail
secs=${1:-10}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build}
exe=$build/quillbarrow
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))

# Size: the table's bytes are one read-only section of the executable.
total=$(stat -c %s "$exe")
table=$((16#$(nm -S "$exe" | awk '$4 == "qb_embedded_reader_asset_files_blob" { print $2 }')))
echo "executable: $total bytes, of which the reader files $table bytes; without them about $((total - table)) bytes"

# Build time of the table alone: regenerate it and compile its source (the rest of the build is unchanged).
rm -f "$build/src/preview/reader/embedded/reader_asset_files.cpp" "$build/src/preview/reader/embedded/reader_asset_files.bin"
start=$(date +%s.%N)
cmake --build "$build" --target qb_reader_assets >/dev/null
end=$(date +%s.%N)
echo "table generation and compile: $(echo "$end - $start" | bc) s"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/quillbarrow.toml" <<TOML
[server]
bind = "127.0.0.1:$port"
requests_per_minute = 100000000
burst = 100000000
[database]
path = "$work/bench.db"
TOML
url="http://127.0.0.1:$port"
start=$(date +%s.%N)
"$exe" --config "$work/quillbarrow.toml" serve > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 2000); do curl -sf -o /dev/null "$url/healthz" && break; sleep 0.005; done
end=$(date +%s.%N)
curl -sf -o /dev/null "$url/healthz" || { cat "$work/server.log"; exit 1; }
echo "cold serve start (new database) to first /healthz: $(echo "($end - $start) * 1000" | bc | cut -d. -f1) ms"

asset=vendor/libarchive/libarchive.wasm
size=$(curl -s "$url/reader/$asset" | wc -c)
tag=$(curl -sI "$url/reader/$asset" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')
echo "GET /reader/$asset ($size bytes, identity coding), 64 connections, $secs s:"
wrk -t "$threads" -c 64 -d "${secs}s" "$url/reader/$asset" | sed -n '/Requests\/sec\|Transfer\/sec\|Latency/p'
echo "revalidation of it (If-None-Match $tag, 304), 64 connections, $secs s:"
wrk -t "$threads" -c 64 -d "${secs}s" -H "If-None-Match: $tag" "$url/reader/$asset" |
  sed -n '/Requests\/sec\|Latency\|Non-2xx/p'
