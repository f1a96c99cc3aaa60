#!/usr/bin/env bash
# Set up, build, and run the server on the defaults (configuration: ./quillbarrow.toml when present;
# extra arguments such as --config PATH go before the subcommand).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/quillbarrow "$@" serve
