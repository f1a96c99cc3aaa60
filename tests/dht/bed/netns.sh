# Network namespace test bed for the DHT, sourced by the bed's tests and benchmarks.
# Addresses (all /32 on the namespace's loopback, inside 100.64.0.0/10, which the crawler treats as routable):
#   100.64.0.1      our DHT socket and HTTP server
#   100.64.K.1      libtorrent DHT node K (K = 1..N), one per /24
#   100.64.200.1    the libtorrent seeder
# Nothing is sent outside the namespace: it has no other interface and no route.

QB_BED_SELF=100.64.0.1
QB_BED_SEEDER=100.64.200.1

# bed_up NAME N: creates the namespace with N node addresses; fails when namespaces cannot be made here.
bed_up() {
  local ns=$1 n=$2 k
  ip netns add "$ns" 2>/dev/null || return 1
  ip -n "$ns" link set lo up || return 1
  ip -n "$ns" addr add "$QB_BED_SELF/32" dev lo || return 1
  for ((k = 1; k <= n; k++)); do
    ip -n "$ns" addr add "100.64.$k.1/32" dev lo || return 1
  done
  ip -n "$ns" addr add "$QB_BED_SEEDER/32" dev lo || return 1
  # Sources inside 100.64/10 on loopback need this to reach each other by those addresses.
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.lo.rp_filter=0 >/dev/null 2>&1 || true
}

# bed_node_ips N: the node addresses, one per line.
bed_node_ips() {
  local k
  for ((k = 1; k <= $1; k++)); do echo "100.64.$k.1"; done
}

# bed_down NAME: ends every process still inside the namespace, then deletes it.
bed_down() {
  local ns=$1 pids
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null || true
    sleep 0.5
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
}

# bed_can_run: whether this machine can host the bed (root, ip netns, the libtorrent binding).
bed_can_run() {
  [ "$(id -u)" = 0 ] || { echo "needs root for ip netns"; return 1; }
  command -v ip >/dev/null || { echo "iproute2 (ip) is not installed"; return 1; }
  /usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "python3-libtorrent is not installed"; return 1; }
  local probe="qb-probe-$$"
  ip netns add "$probe" 2>/dev/null || { echo "cannot create a network namespace here"; return 1; }
  ip netns del "$probe"
}

# bed_skip_or_fail REASON: ends the test as skipped (77), or as failed where CI=true, where the bed must run.
bed_skip_or_fail() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $1 (CI=true: the namespace test bed must run)"
    exit 1
  fi
  echo "SKIP: $1"
  exit 77
}

# bed_serve NAME EXE WORK ROUTERS: starts `EXE serve` inside the namespace with HTTP on $QB_BED_SELF:27183 and the
# DHT on $QB_BED_SELF:27184, bootstrapping from ROUTERS (the body of a TOML list: "ip:port", ...), its
# configuration and log in WORK; sets serve_pid.
bed_serve() {
  local ns=$1 exe=$2 work=$3 routers=$4
  cat >"$work/quillbarrow.toml" <<TOML
[server]
bind = "$QB_BED_SELF:27183"

[database]
path = "$work/quillbarrow.db"

[dht]
enabled = true
bind = "$QB_BED_SELF:27184"
bootstrap_routers = [$routers]
query_timeout_seconds = 2
sample_revisit_min_seconds = 5
TOML
  ip netns exec "$ns" "$exe" --config "$work/quillbarrow.toml" serve >"$work/serve.log" 2>&1 &
  serve_pid=$!
}
