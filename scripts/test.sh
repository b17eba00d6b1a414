#!/usr/bin/env bash
# Sets up the machine, builds FerroWire and runs every test (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
dir="${BUILD_DIR:-build}"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 900
