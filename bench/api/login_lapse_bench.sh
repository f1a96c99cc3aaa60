#!/usr/bin/env bash
# One logged-in user reading without pause: 16 keep-alive connections send /healthz with the same Basic login,
# starting just after that login was checked. The first phase (30 s) stays inside the minute the login is
# remembered for; the second (SECONDS - 30) crosses the moment it would lapse, 60 s after its check, so the two
# phases differ by that moment alone (machine noise shows in both). For each: the answers by status, p50, p99 and
# max latency; at the end, how many password checks the server logged (the first is the login before the load).
# The password file holds one bcrypt entry at cost 12, as create-password writes it.
# Usage: bench/api/login_lapse_bench.sh [SECONDS] (default 75); BUILD = build dir.
set -euo pipefail
secs=${1:-75}
(( secs > 60 )) || { echo "SECONDS must pass 60 to cross the lapse"; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$(cd "$here/../.." && pwd)/build}
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

login=bench:bench-password
authorization="Basic $(printf '%s' "$login" | base64 -w0)"
"$build/bench/api/qb-bench-api-server" --db "$work/api.db" --rows 2000 --prepare-only
SPDLOG_LEVEL=quillbarrow=info,quillbarrow::api=debug \
  "$build/bench/api/qb-bench-api-server" --db "$work/api.db" --login "$login" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do grep -q '^port=' "$work/server.log" && break; sleep 0.05; done
port=$(sed -n 's/^port=//p' "$work/server.log")
[[ -n $port ]] || { cat "$work/server.log"; exit 1; }
url="http://127.0.0.1:$port"

# The login is checked once here; the load starts right after, so the lapse falls inside the second phase.
curl -sf -o /dev/null -H "Authorization: $authorization" "$url/healthz"
phase() {  # label, seconds
  echo "$1: one user, 16 connections, /healthz, $2 s"
  AUTHORIZATION="$authorization" PATH_ONLY=/healthz wrk -t 2 -c 16 -d "${2}s" --timeout 30s -s "$here/mix.lua" \
    "$url" | sed -n '/^  status\|^  socket\|^  requests\|^  failed/p'
}
phase "0-30 s after the login's check" 30
phase "30-$secs s after the login's check (across 60 s)" $((secs - 30))
echo "password checks logged: $(grep -c 'password checked' "$work/server.log" || true)"
