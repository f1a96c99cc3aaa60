#!/usr/bin/env bash
# Configures and builds the libFuzzer targets (tests/fuzz) with clang 14, ASan and UBSan, in their own build
# directory; `ctest --test-dir <dir>` then runs each target briefly over its seed corpus.
# Usage: scripts/fuzz-build.sh [DIR]   (default build-fuzz; scripts/setup.sh --test installs clang)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_FUZZ=ON
cmake --build "$build_dir" -j "$(nproc)"
