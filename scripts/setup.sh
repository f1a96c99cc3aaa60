#!/usr/bin/env bash
# Installs what the build (and with --test, the tests) need on Debian bookworm, then builds in Release: the
# executable alone, or with --test every target.
# Usage: scripts/setup.sh [--test] [--build-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
build_dir=build
while [ $# -gt 0 ]; do
  case "$1" in
    --test) with_tests=1 ;;
    --build-dir) build_dir="$2"; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

build_packages=(
  g++ cmake ninja-build ccache pkg-config git
  libboost-dev libssl-dev libcrypt-dev zlib1g-dev libicu-dev
  libfmt-dev libspdlog-dev libcli11-dev libtomlplusplus-dev nlohmann-json3-dev
  libroaring-dev libtorrent-rasterbar-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
  patch python3 python3-fonttools console-setup-linux libarchive13
)
test_packages=(
  sqlite3 apache2-utils prometheus python3-libtorrent iproute2 curl wrk procps chromium
  transmission-daemon ffmpeg opus-tools clang-14 libclang-rt-14-dev clang-format-14 djvulibre-bin
)

packages=("${build_packages[@]}")
[ "$with_tests" = 1 ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
# Node.js and npm may come with the machine rather than from Debian.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -f node_modules/better-sqlite3/deps/sqlite3/sqlite3.c ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi
# The browser readers' third-party files, assembled (and partly built) from those packages.
scripts/reader-vendor.sh

jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=$([ "$with_tests" = 1 ] && echo ON || echo OFF)
if [ "$with_tests" = 1 ]; then
  cmake --build "$build_dir" -j "$jobs"
else
  # Serving needs only the executable; the tests and benchmarks are scripts/test.sh's to build.
  cmake --build "$build_dir" -j "$jobs" --target quillbarrow
fi
