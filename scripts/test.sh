#!/usr/bin/env bash
# Set up, build with the tests, and run every test; then build the libFuzzer targets with clang and run them briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test --build-dir build
scripts/fuzz-build.sh build-fuzz
status=0
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 900) || status=1
ctest --test-dir build-fuzz --output-on-failure -j "$(nproc)" || status=1
exit "$status"
