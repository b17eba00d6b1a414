#!/usr/bin/env bash
# Builds FerroWire and runs the demo: an echo backend on 127.0.0.1:18081 and
# a plain tunnel from 127.0.0.1:18080 to it (examples/demo.json). A line is
# sent through the tunnel to show it works; then the tunnel keeps serving
# (try `nc 127.0.0.1 18080` from another terminal) until Ctrl-C, or for
# DEMO_SECONDS seconds when that is set.
#
# DEMO_MODE=background runs the default mode instead: ferrowire hands the
# tunnel to a background copy of itself and returns; the copy's process id
# is printed (--show-pid) and it is stopped at the end of the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bin="$(pwd)/${BUILD_DIR:-build}/ferrowire"

/usr/bin/python3 examples/demo_backend.py 18081 &
backend=$!
fw=""
cleanup() {
  [ -n "$fw" ] && kill "$fw" 2>/dev/null || true
  kill "$backend" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

send_line() {
  /usr/bin/python3 - <<'PY'
import socket, time
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", 18080), timeout=5)
        break
    except OSError:
        time.sleep(0.05)
s.sendall(b"hello through the tunnel\n")
s.shutdown(socket.SHUT_WR)
reply = b""
while True:
    d = s.recv(4096)
    if not d:
        break
    reply += d
print("demo: the backend answered through the tunnel: %r" % reply.decode())
PY
}

if [ "${DEMO_MODE:-foreground}" = background ]; then
  out="$(mktemp)"
  "$bin" --show-pid --config examples/demo.json >"$out"
  for _ in $(seq 100); do
    fw="$(sed -n 's/.*FerroWire PID: \(\x1b\[[0-9;]*m\)*\([0-9]\+\).*/\2/p' "$out")"
    [ -n "$fw" ] && break
    sleep 0.05
  done
  cat "$out"; rm -f "$out"
  echo "demo: background copy runs as pid $fw (stop it with: kill $fw)"
else
  "$bin" --foreground --config examples/demo.json &
  fw=$!
fi

send_line
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  echo "demo: press Ctrl-C to stop"
  while kill -0 "$fw" 2>/dev/null; do sleep 1; done
fi
