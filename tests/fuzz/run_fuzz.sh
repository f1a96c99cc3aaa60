#!/bin/sh
# run_fuzz.sh SCRATCH SEEDS FUZZER FLAGS... : runs a libFuzzer target over the committed SEEDS directory, writing the
# inputs it finds into SCRATCH/corpus (emptied first; libFuzzer writes into its first corpus directory), so the seeds
# are only read. A crashing input lands in SCRATCH.
set -eu
scratch=$1
seeds=$2
fuzzer=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch/corpus"
exec "$fuzzer" -artifact_prefix="$scratch/" "$@" "$scratch/corpus" "$seeds"
