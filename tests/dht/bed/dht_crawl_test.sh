#!/usr/bin/env bash
# End to end: `quillbarrow serve` with the DHT enabled crawls a bed of real libtorrent DHT nodes holding torrents
# announced by a libtorrent seeder, all inside a network namespace made here. Passes when, within a bounded time,
# /api/v1/crawler/stats shows samples, at least as many unique hashes as the bed holds, lookups and discoveries.
# Usage: dht_crawl_test.sh <quillbarrow executable>
# Exit 77 (skipped) where no namespace can be made, unless CI=true, where that fails.
set -euo pipefail

exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns.sh
source "$here/netns.sh"

nodes=8
torrents=60
ready_seconds=150
crawl_seconds=120

why=$(bed_can_run) || bed_skip_or_fail "$why"
command -v curl >/dev/null || bed_skip_or_fail "curl is not installed"

ns="qb-dht-crawl-$$"
work=$(mktemp -d)
cleanup() {
  bed_down "$ns"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bed_up "$ns" "$nodes" || bed_skip_or_fail "cannot set up the addresses of namespace $ns"

node_args=()
routers=()
for ip in $(bed_node_ips "$nodes"); do
  node_args+=(--node "$ip")
  routers+=("\"$ip:6881\"")
done

ip netns exec "$ns" /usr/bin/python3 "$here/dht_bed.py" "${node_args[@]}" --seeder "$QB_BED_SEEDER" \
  --torrents "$torrents" --dir "$work/bed" --ready-timeout "$ready_seconds" >"$work/ready.json" 2>"$work/bed.log" &
bed_pid=$!

deadline=$((SECONDS + ready_seconds + 30))
until [ -s "$work/ready.json" ]; do
  if ! kill -0 "$bed_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "FAIL: the libtorrent bed did not come up"
    cat "$work/bed.log"
    exit 1
  fi
  sleep 1
done
echo "bed ready: $nodes nodes, $torrents torrents announced"

router_list=$(IFS=,; echo "${routers[*]}")
bed_serve "$ns" "$exe" "$work" "$router_list"

stats_url="http://$QB_BED_SELF:27183/api/v1/crawler/stats"
deadline=$((SECONDS + crawl_seconds))
stats=""
passed=false
while [ "$SECONDS" -lt "$deadline" ]; do
  if ! kill -0 "$serve_pid" 2>/dev/null; then
    echo "FAIL: quillbarrow serve ended early"
    cat "$work/serve.log"
    exit 1
  fi
  stats=$(ip netns exec "$ns" curl -sf --max-time 5 "$stats_url" || true)
  if [ -n "$stats" ] && /usr/bin/python3 - "$stats" "$torrents" <<'PY'
import json, sys
s = json.loads(sys.argv[1])
wanted = int(sys.argv[2])
ok = (s["samples_received"] > 0 and s["hashes_sampled"] >= s["hashes_unique"] >= wanted
      and s["hash_lookups"] > 0 and s["source_queries"] > 0 and s["peers_found"] > 0
      and s["discoveries_emitted"] > 0 and s["nodes_known"] > 0)
sys.exit(0 if ok else 1)
PY
  then
    passed=true
    break
  fi
  sleep 1
done

echo "crawler stats: $stats"
if [ "$passed" != true ]; then
  echo "FAIL: the crawler did not reach the bed's torrents within ${crawl_seconds}s"
  tail -n 50 "$work/serve.log"
  exit 1
fi

# SIGTERM ends serve cleanly, DHT included.
kill -TERM "$serve_pid"
if ! wait "$serve_pid"; then
  echo "FAIL: serve did not exit cleanly after SIGTERM"
  tail -n 20 "$work/serve.log"
  exit 1
fi
echo "PASS"
