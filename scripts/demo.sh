#!/usr/bin/env bash
# Builds FerroWire and runs the demo: an echo backend on 127.0.0.1:18081 and
# a plain tunnel from 127.0.0.1:18080 to it (examples/demo.json). A line is
# sent through the tunnel to show it works; then the tunnel keeps serving
# (try `nc 127.0.0.1 18080` from another terminal) until Ctrl-C, or for
# DEMO_SECONDS seconds when that is set. Exits 1 when the line does not come
# back.
#
# DEMO_MODE=background runs the default mode instead: ferrowire hands the
# tunnel to a background copy of itself and returns; the copy's process id
# is printed (--show-pid) and it is stopped at the end of the demo.
#
# Only the program is built (the backend is a Python script), with the
# packages of `scripts/setup.sh build`. DEMO_BIN=<path> runs that binary
# and builds nothing; DEMO_CONFIGURE_ONLY=1 configures the build dir as the
# demo does and ends (the README test packages such a build dir).
set -euo pipefail
cd "$(dirname "$0")/.."

backend_port=18081
tunnel_port=18080
wait_seconds="${DEMO_WAIT_SECONDS:-30}"

if [ -n "${DEMO_BIN:-}" ]; then
  bin="$DEMO_BIN"
else
  bash scripts/setup.sh build
  dir="${BUILD_DIR:-build}"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DFERROWIRE_TESTS=OFF -DFERROWIRE_BENCH=OFF >/dev/null
  [ "${DEMO_CONFIGURE_ONLY:-0}" != 1 ] || exit 0
  cmake --build "$dir" -j"$(nproc)" --target ferrowire
  bin="$(pwd)/$dir/ferrowire"
fi

fail() {
  echo "demo: $*" >&2
  exit 1
}

# Whether something listens on TCP port $1 (any address, IPv4 or IPv6).
listening() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
                   END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Whether process $1 runs (a zombie that nobody has reaped yet does not).
running() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null &&
    [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# Waits until port $1 listens while process $2 ($3 names it) runs.
wait_listening() {
  local port=$1 pid=$2 what=$3 deadline=$((SECONDS + wait_seconds))
  until listening "$port"; do
    running "$pid" || fail "$what (pid $pid) ended before listening on port $port"
    [ "$SECONDS" -lt "$deadline" ] || fail "$what (pid $pid) is not listening on port $port after ${wait_seconds}s"
    sleep 0.05
  done
  echo "demo: $what listens on 127.0.0.1:$port (pid $pid)"
}

# Stops process $1 and waits (with a deadline) until it is gone, so that its
# ports are free for the next run.
stop() {
  local pid=$1 deadline=$((SECONDS + wait_seconds))
  kill "$pid" 2>/dev/null || return 0
  while running "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
}

for port in "$backend_port" "$tunnel_port"; do
  if listening "$port"; then
    fail "port $port is in use: stop what listens there (an earlier demo?) and try again"
  fi
done

backend=""
fw=""
cleanup() {
  if [ -n "$fw" ]; then stop "$fw"; fi
  if [ -n "$backend" ]; then stop "$backend"; fi
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

/usr/bin/python3 examples/demo_backend.py "$backend_port" &
backend=$!
wait_listening "$backend_port" "$backend" "the echo backend"

if [ "${DEMO_MODE:-foreground}" = background ]; then
  out="$(mktemp)"
  "$bin" --show-pid --config examples/demo.json >"$out" || { cat "$out"; rm -f "$out"; fail "ferrowire failed"; }
  # The background copy prints its id itself, right after it starts.
  deadline=$((SECONDS + wait_seconds))
  until fw="$(sed -n 's/.*FerroWire PID: \(\x1b\[[0-9;]*m\)*\([0-9]\+\).*/\2/p' "$out")" && [ -n "$fw" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { cat "$out"; rm -f "$out"; fail "the background copy printed no process id"; }
    sleep 0.05
  done
  cat "$out"; rm -f "$out"
  wait_listening "$tunnel_port" "$fw" "the tunnel's background copy"
  echo "demo: stop it with: kill $fw"
else
  "$bin" --foreground --config examples/demo.json &
  fw=$!
  wait_listening "$tunnel_port" "$fw" "the tunnel"
fi

/usr/bin/python3 - "$tunnel_port" "$wait_seconds" <<'PY' || fail "no answer through the tunnel"
import socket, sys
port, limit = int(sys.argv[1]), float(sys.argv[2])
line = b"hello through the tunnel\n"
with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
    s.sendall(line)
    s.shutdown(socket.SHUT_WR)
    reply = b""
    while d := s.recv(4096):
        reply += d
print("demo: the backend answered through the tunnel: %r" % reply.decode())
sys.exit(0 if reply == line else 1)
PY

if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  echo "demo: press Ctrl-C to stop"
  while running "$fw"; do sleep 1; done
fi
