#!/usr/bin/env bash
# Interop with an independent DHT: transmission-daemon, bootstrapped from our node inside a namespace made here,
# must accept our answers to its queries (4-byte transaction ids) and answer ours.
# Usage: transmission_interop_test.sh <quillbarrow executable>
# Exit 77 (skipped) where transmission-daemon is not installed, or where no namespace can be made (that one fails
# when CI=true).
set -euo pipefail

exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns.sh
source "$here/netns.sh"

command -v transmission-daemon >/dev/null || { echo "SKIP: transmission-daemon is not installed"; exit 77; }
why=$(bed_can_run) || bed_skip_or_fail "$why"

peer=100.64.201.1
ns="qb-dht-tr-$$"
work=$(mktemp -d)
cleanup() {
  bed_down "$ns"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bed_up "$ns" 0 || { echo "FAIL: cannot set up namespace $ns"; exit 1; }
ip -n "$ns" addr add "$peer/32" dev lo

bed_serve "$ns" "$exe" "$work" ""

# transmission bootstraps from the nodes listed in dht.bootstrap; TR_DHT_VERBOSE prints its DHT exchanges.
mkdir -p "$work/transmission"
echo "$QB_BED_SELF 27184" >"$work/transmission/dht.bootstrap"
sleep 1
TR_DHT_VERBOSE=1 ip netns exec "$ns" transmission-daemon --foreground --config-dir "$work/transmission" \
  --bind-address-ipv4 "$peer" --peerport 51413 --port 9091 --dht --no-lpd --no-portmap --no-auth \
  >"$work/transmission.log" 2>&1 &

stats_url="http://$QB_BED_SELF:27183/api/v1/crawler/stats"
deadline=$((SECONDS + 60))
stats=""
passed=false
while [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$serve_pid" 2>/dev/null || { echo "FAIL: serve ended early"; cat "$work/serve.log"; exit 1; }
  stats=$(ip netns exec "$ns" curl -sf --max-time 5 "$stats_url" || true)
  # "Pong!" follows transmission's ping to us and "Nodes found" its find_node: both are our replies, matched by
  # transmission to its own 4-byte transaction ids. On our side, transmission was learned and answered our query.
  if grep -q '^Pong!' "$work/transmission.log" && grep -q '^Nodes found' "$work/transmission.log" &&
    [ -n "$stats" ] && /usr/bin/python3 -c '
import json, sys
s = json.loads(sys.argv[1])
sys.exit(0 if s["nodes_known"] >= 1 and s["dht_responses"] >= 1 else 1)' "$stats"; then
    passed=true
    break
  fi
  sleep 1
done

echo "crawler stats: $stats"
if [ "$passed" != true ]; then
  echo "FAIL: no working DHT exchange with transmission-daemon within 60s"
  tail -n 30 "$work/transmission.log"
  tail -n 20 "$work/serve.log"
  exit 1
fi
echo "PASS"
