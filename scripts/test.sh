#!/usr/bin/env bash
# Set up, build with the tests, and run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test --build-dir build
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 900
