#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it with its defaults.
set -eu
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)" --target tarvex
exec "$BUILD/tarvex" "$@"
