# Shared start of the benchmark runners: settings, the build, scratch space,
# clean-up of every process started, and port helpers. Sourced with the
# build directory as $1.
build="${1:-${BUILD_DIR:-build}}"
rounds="${ROUNDS:-3}"
secs="${SECONDS_PER_RUN:-2}"
relay_cpu="${RELAY_CPU:-0}"
load_cpu="${LOAD_CPU:-1}"

if [ -z "${SKIP_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target ferrowire fwbench >"$build/bench-build.log" 2>&1 ||
    { tail -20 "$build/bench-build.log" >&2; exit 1; }
fi
fw="$build/ferrowire"
tool="$build/bench/fwbench"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
