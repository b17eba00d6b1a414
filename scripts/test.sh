#!/usr/bin/env bash
# Sets up the machine, builds FerroWire and runs every test (unit and
# end-to-end), then the suite under the sanitizers (scripts/sanitize.sh) and
# every fuzz target for FUZZ_SECONDS (scripts/fuzz.sh). SKIP_SANITIZE=1 or
# SKIP_FUZZ=1 leave those out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
dir="${BUILD_DIR:-build}"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 900
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh
fi
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh
fi
