#!/usr/bin/env bash
# TLS scenarios: ferrowire terminating TLS in front of fwbench's backend,
# against stunnel and haproxy doing the same, with `openssl speed` for the
# cipher (AES-128-GCM) and signature (ECDSA P-256) as the limit. The relays
# run pinned to RELAY_CPU, the load on LOAD_CPU. One round, targets
# interleaved per scenario. Usage: bench/tls_run.sh [build-dir]
#   bulk:   one TLS 1.3 stream (openssl s_client) for SECS seconds, MB/s
#   hs1/hs32: full handshakes per second (openssl s_time -new), 1 and 32
#             processes at once
#   idle:   PSS growth of the relay per idle TLS connection after the
#           handshake (N connections held open by Python's ssl module)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-${BUILD_DIR:-build}}"
secs="${SECS:-3}"
relay_cpu="${RELAY_CPU:-0}"
load_cpu="${LOAD_CPU:-1}"
idle_n="${IDLE_CONNS:-2000}"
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
  return 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -days 2 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" >"$work/both.pem"

backend_port=$(free_port)
taskset -c "$load_cpu" "$tool" backend "$backend_port" & pids+=($!)
wait_port "$backend_port"

declare -A port pid
targets=()
p=$(free_port)
cat >"$work/fw.json" <<JSON
{"tunnels":[{"listen":{"address":"127.0.0.1","port":$p,
  "certs":[{"cert":"$work/cert.pem","key":"$work/key.pem"}]},
  "connect":{"address":"127.0.0.1","port":$backend_port,"timeout":10}}]}
JSON
taskset -c "$relay_cpu" "$fw" --foreground --mono --config "$work/fw.json" >/dev/null 2>"$work/fw.log" &
pids+=($!); pid[ferrowire]=$!; port[ferrowire]=$p; targets+=(ferrowire)
wait_port "$p"
if command -v stunnel4 >/dev/null; then
  p=$(free_port)
  cat >"$work/stunnel.conf" <<CFG
foreground = yes
pid =
[t]
accept = 127.0.0.1:$p
connect = 127.0.0.1:$backend_port
cert = $work/cert.pem
key = $work/key.pem
CFG
  taskset -c "$relay_cpu" stunnel4 "$work/stunnel.conf" 2>/dev/null &
  pids+=($!); pid[stunnel]=$!; port[stunnel]=$p; targets+=(stunnel)
  wait_port "$p"
fi
if command -v haproxy >/dev/null; then
  p=$(free_port)
  cat >"$work/haproxy.cfg" <<CFG
global
  nbthread 1
  maxconn 9500
defaults
  mode tcp
  timeout connect 10s
  timeout client 1h
  timeout server 1h
listen relay
  bind 127.0.0.1:$p ssl crt $work/both.pem
  server backend 127.0.0.1:$backend_port
CFG
  taskset -c "$relay_cpu" haproxy -q -f "$work/haproxy.cfg" &
  pids+=($!); pid[haproxy]=$!; port[haproxy]=$p; targets+=(haproxy)
  wait_port "$p"
fi

echo "| scenario | target | result |"
echo "|---|---|---|"
aes=$(openssl speed -seconds 1 -evp aes-128-gcm 2>/dev/null | awk '/^AES-128-GCM/ {print $NF}')
ecdsa=$(openssl speed -seconds 1 ecdsap256 2>/dev/null | awk '/256 bits ecdsa/ {print $(NF-1)}')
echo "| limit | openssl speed aes-128-gcm 16 KiB blocks | ${aes} |"
echo "| limit | openssl speed ecdsa P-256 signs/s | ${ecdsa} |"

for t in "${targets[@]}"; do
  bytes=$( (printf S; sleep "$secs") | taskset -c "$load_cpu" timeout "$secs" openssl s_client -quiet \
             -connect "127.0.0.1:${port[$t]}" -ciphersuites TLS_AES_128_GCM_SHA256 2>/dev/null | wc -c || true)
  echo "| bulk TLS->plain | $t | $((bytes / secs / 1000000)) MB/s |"
done
for t in "${targets[@]}"; do
  for c in 1 32; do
    for i in $(seq "$c"); do
      taskset -c "$load_cpu" openssl s_time -connect "127.0.0.1:${port[$t]}" -new -time "$secs" \
        2>/dev/null | awk '/connections in .* real/ {print $1}' >"$work/st.$i" &
    done
    wait $(jobs -p | tail -n "$c") 2>/dev/null || true
    total=$(cat "$work"/st.* | awk '{s+=$1} END {print s+0}')
    rm -f "$work"/st.*
    echo "| full handshakes, concurrency $c | $t | $((total / secs))/s |"
  done
done
for t in "${targets[@]}"; do
  kib=$(/usr/bin/python3 - "${port[$t]}" "${pid[$t]}" "$idle_n" <<'PY'
import socket, ssl, sys, time
port, pid, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def pss():
    for line in open("/proc/%d/smaps_rollup" % pid):
        if line.startswith("Pss:"):
            return int(line.split()[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
warm = [ctx.wrap_socket(socket.create_connection(("127.0.0.1", port))) for _ in range(50)]
for s in warm: s.sendall(b"E"); s.sendall(b"x"); s.recv(1)
time.sleep(0.5); before = pss()
held = []
for _ in range(n):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    s.sendall(b"Ex"); s.recv(1); held.append(s)
time.sleep(1); after = pss()
print("%.1f" % ((after - before) / n))
PY
)
  echo "| memory per idle TLS connection | $t | ${kib} KiB |"
done
