#!/usr/bin/env bash
# Summary-import throughput and peak memory against a plain SQLite floor, on one generated NDJSON file.
# Usage: bench/imports/import_bench.sh [ROWS] (default 1000000); run from the build directory or set BUILD.
set -euo pipefail
rows=${1:-1000000}
build=${BUILD:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/corpus/qb-corpus" --seed 7 --count "$rows" > "$work/summaries.ndjson"
echo "input: $rows rows, $(du -h "$work/summaries.ndjson" | cut -f1)"

measure() {  # label, database, command...
  local label=$1 db=$2
  shift 2
  rm -f "$db" "$db-wal" "$db-shm"
  printf '[database]\npath = "%s"\n' "$db" > "$work/q.toml"
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" > "$work/out" 2>&1 || { cat "$work/out"; exit 1; }
  read -r secs rss_kib < "$work/time"
  awk -v l="$label" -v r="$rows" -v s="$secs" -v m="$rss_kib" \
    'BEGIN { printf "%-28s %10.0f rows/s  %7.2f s  peak RSS %6.1f MiB\n", l, r / s, s, m / 1024 }'
  echo "$secs" > "$work/$label.secs"
}

measure floor "$work/floor.db" "$build/bench/imports/qb-bench-import-floor" "$work/floor.db" "$work/summaries.ndjson"
measure import-summaries "$work/a.db" "$build/quillbarrow" --config "$work/q.toml" import-summaries \
  --path "$work/summaries.ndjson"
measure import-summaries-rebuild "$work/b.db" "$build/quillbarrow" --config "$work/q.toml" import-summaries \
  --rebuild-fts --path "$work/summaries.ndjson"
awk -v f="$(cat "$work/floor.secs")" -v r="$(cat "$work/import-summaries-rebuild.secs")" \
  'BEGIN { printf "--rebuild-fts / floor: %.0f%% of the floor rows per second (goal 70%%)\n", 100 * f / r }'
