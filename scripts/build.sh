#!/usr/bin/env bash
# Configures and builds FerroWire into build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir="${BUILD_DIR:-build}"
# Tests and benchmarks are asked for on every run, so that a build dir that
# scripts/demo.sh configured without them gets them back; CMAKE_ARGS wins.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DFERROWIRE_TESTS=ON -DFERROWIRE_BENCH=ON ${CMAKE_ARGS:-} >/dev/null
cmake --build "$dir" -j"$(nproc)"
