#!/usr/bin/env bash
# Runs the demo: an echo backend on 127.0.0.1:18081 and a plain tunnel from
# 127.0.0.1:18080 to it. Try it from another terminal with
#   nc 127.0.0.1 18080
# Stop with Ctrl-C; the backend is stopped when ferrowire ends.
set -uo pipefail
cd "$(dirname "$0")/.."
bin="${FERROWIRE_BIN:-${BUILD_DIR:-build}/ferrowire}"
[ -x "$bin" ] || { echo "build first: scripts/build.sh (no $bin)" >&2; exit 1; }
/usr/bin/python3 examples/demo_backend.py 18081 &
backend=$!
trap 'kill "$backend" 2>/dev/null; wait "$backend" 2>/dev/null' EXIT
"$bin" --foreground --config examples/demo.json
