#!/usr/bin/env bash
# DHT crawler figures in the namespace bed: sampled hashes per second against the outgoing query rate, CPU seconds
# per 1,000 queries, and the memory of a seen-hash set of one million hashes. Needs root (ip netns) and
# python3-libtorrent. Usage: bench/dht/dht_bench.sh [SECONDS per run] (default 20), from the build directory.
set -euo pipefail
seconds=${1:-20}
build=$(cd "$(dirname "$0")/../.." && pwd)
bed=@QB_SOURCE_DIR@/tests/dht/bed
# shellcheck source=/dev/null
source "$bed/netns.sh"
why=$(bed_can_run) || { echo "cannot run the bed: $why"; exit 1; }

nodes=16
torrents=200
ns="qb-dht-bench-$$"
work=$(mktemp -d)
trap 'bed_down "$ns"; rm -rf "$work"' EXIT
bed_up "$ns" "$nodes"
node_args=()
routers=()
for ip in $(bed_node_ips "$nodes"); do
  node_args+=(--node "$ip")
  routers+=(--router "$ip:6881")
done
ip netns exec "$ns" /usr/bin/python3 "$bed/dht_bed.py" "${node_args[@]}" --seeder "$QB_BED_SEEDER" \
  --torrents "$torrents" --dir "$work/bed" --ready-timeout 240 >"$work/ready.json" 2>"$work/bed.log" &
until [ -s "$work/ready.json" ]; do
  kill -0 $! 2>/dev/null || { cat "$work/bed.log"; exit 1; }
  sleep 1
done
echo "bed: $nodes libtorrent nodes (20 samples per reply, no sampling interval), $torrents torrents"

port=27184
for rate in 100 200 400 800 1600; do
  ip netns exec "$ns" "$build/bench/dht/qb-bench-dht" crawl --bind "$QB_BED_SELF:$port" "${routers[@]}" \
    --rate "$rate" --seconds "$seconds"
  port=$((port + 1))
done
for rate in 200 800; do
  ip netns exec "$ns" "$build/bench/dht/qb-bench-dht" crawl --bind "$QB_BED_SELF:$port" "${routers[@]}" \
    --rate "$rate" --seconds "$seconds" --lookups
  port=$((port + 1))
done
"$build/bench/dht/qb-bench-dht" seen --count 1000000
