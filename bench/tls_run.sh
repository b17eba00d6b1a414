#!/usr/bin/env bash
# TLS scenarios (TLS 1.3, ECDSA P-256, AES-128-GCM, full handshakes only):
# ferrowire against stunnel, haproxy and hitch, and against "direct", where
# fwbench's TLS client talks to fwbench's TLS backend with no relay between.
#   TLS->plain (the relay terminates TLS in front of the plain backend):
#     tls_bulk1  one stream, MB/s
#     tls_rr16   64-byte request/response over 16 TLS connections (p50/p99)
#     tls_hs1, tls_hs32  connect + full handshake + 1-byte exchange + close,
#                1 and 32 at a time, connections/s and relay CPU per one
#     tls_hs32_rsa  tls_hs32 with an RSA-2048 server certificate
#     tls_idle   relay PSS growth per idle TLS connection after the handshake
#   plain->TLS (the relay dials the TLS backend for a plain client):
#     orig_bulk1 one stream, MB/s
#     orig_hs1_ca  connect + the relay's full handshake with the backend,
#                checked against the system's CA bundle (plus the test
#                certificate) + 1-byte exchange + close, one at a time
# Bulk rows also give the relay's user and system CPU per GB and its MB/s
# per relay core (MB/s over its CPU share); a second table gives its system
# calls per MB from one more run under strace -c (STRACE=0 skips it).
# The relays run pinned to RELAY_CPU, backends and load on LOAD_CPU. Every
# scenario runs ROUNDS times with the targets interleaved; the table shows
# medians, ratios to direct and to the best peer, and the relay's CPU share.
# hitch only terminates TLS: it has no plain->TLS side. Its CPU and memory
# are those of its one worker process.
# Usage: bench/tls_run.sh [build-dir]
#   (ROUNDS=3 SECONDS_PER_RUN=2 IDLE_CONNS=2000 SKIP_BUILD=1 RESULTS=file
#    ONLY=regex: run only the scenarios whose label matches, e.g. 'hs|idle';
#    STRACE=0)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh "${1:-}"
idle_n="${IDLE_CONNS:-2000}"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -days 2 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" >"$work/both.pem"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -days 2 -keyout "$work/rsa_key.pem" -out "$work/rsa_cert.pem" 2>/dev/null
cat "$work/rsa_cert.pem" "$work/rsa_key.pem" >"$work/rsa_both.pem"
only="${ONLY:-.}"
# The authorities the origca side checks the backend against: a full
# system bundle, as a real deployment's "ca" file often is.
cat /etc/ssl/certs/ca-certificates.crt "$work/cert.pem" >"$work/bundle.pem" 2>/dev/null ||
  cp "$work/cert.pem" "$work/bundle.pem"

plain_port=$(free_port)
taskset -c "$load_cpu" "$tool" backend "$plain_port" & pids+=($!)
tls_port=$(free_port)
taskset -c "$load_cpu" "$tool" backend "$tls_port" --tls "$work/cert.pem" "$work/key.pem" & pids+=($!)
wait_port "$plain_port"
wait_port "$tls_port"

rsa_tls_port=$(free_port)
taskset -c "$load_cpu" "$tool" backend "$rsa_tls_port" --tls "$work/rsa_cert.pem" "$work/rsa_key.pem" & pids+=($!)
wait_port "$rsa_tls_port"

# term[t]: port where target t terminates TLS (rsa[t]: the same with the
# RSA certificate); orig[t]: port where it takes plain TCP and dials the TLS
# backend. One process per target serves all three.
declare -A term orig rsa origca pid
targets=(direct)
term[direct]=$tls_port
orig[direct]=$tls_port
rsa[direct]=$rsa_tls_port
origca[direct]=$tls_port
pid[direct]=0

a=$(free_port); b=$(free_port); r=$(free_port); v=$(free_port)
cat >"$work/fw.json" <<JSON
{"tunnels":[
  {"listen":{"address":"127.0.0.1","port":$a,
             "certs":[{"cert":"$work/cert.pem","key":"$work/key.pem"}]},
   "connect":{"address":"127.0.0.1","port":$plain_port,"timeout":10}},
  {"listen":{"address":"127.0.0.1","port":$r,
             "certs":[{"cert":"$work/rsa_cert.pem","key":"$work/rsa_key.pem"}]},
   "connect":{"address":"127.0.0.1","port":$plain_port,"timeout":10}},
  {"listen":{"address":"127.0.0.1","port":$b},
   "connect":{"address":"127.0.0.1","port":$tls_port,"timeout":10,
              "tls":true,"server-verify":"skip"}},
  {"listen":{"address":"127.0.0.1","port":$v},
   "connect":{"address":"127.0.0.1","port":$tls_port,"timeout":10,
              "tls":true,"server-name":"localhost","ca":["$work/bundle.pem"]}}]}
JSON
taskset -c "$relay_cpu" "$fw" --foreground --mono --config "$work/fw.json" >/dev/null 2>"$work/fw.log" &
pids+=($!); pid[ferrowire]=$!; term[ferrowire]=$a; orig[ferrowire]=$b; rsa[ferrowire]=$r; origca[ferrowire]=$v
targets+=(ferrowire)
wait_port "$a"; wait_port "$b"; wait_port "$r"; wait_port "$v"

if command -v stunnel4 >/dev/null; then
  a=$(free_port); b=$(free_port); r=$(free_port); v=$(free_port)
  cat >"$work/stunnel.conf" <<CFG
foreground = yes
pid =
debug = 3
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
[term]
accept = 127.0.0.1:$a
connect = 127.0.0.1:$plain_port
cert = $work/cert.pem
key = $work/key.pem
[rsa]
accept = 127.0.0.1:$r
connect = 127.0.0.1:$plain_port
cert = $work/rsa_cert.pem
key = $work/rsa_key.pem
[orig]
client = yes
accept = 127.0.0.1:$b
connect = 127.0.0.1:$tls_port
[origca]
client = yes
accept = 127.0.0.1:$v
connect = 127.0.0.1:$tls_port
CAfile = $work/bundle.pem
verifyChain = yes
checkHost = localhost
sni = localhost
CFG
  taskset -c "$relay_cpu" stunnel4 "$work/stunnel.conf" 2>/dev/null &
  pids+=($!); pid[stunnel]=$!; term[stunnel]=$a; orig[stunnel]=$b; rsa[stunnel]=$r; origca[stunnel]=$v
  targets+=(stunnel)
  wait_port "$a"; wait_port "$b"; wait_port "$r"; wait_port "$v"
fi
if command -v haproxy >/dev/null; then
  a=$(free_port); b=$(free_port); r=$(free_port); v=$(free_port)
  cat >"$work/haproxy.cfg" <<CFG
global
  nbthread 1
  maxconn 9500
  tune.ssl.default-dh-param 2048
defaults
  mode tcp
  timeout connect 10s
  timeout client 1h
  timeout server 1h
listen term
  bind 127.0.0.1:$a ssl crt $work/both.pem
  server backend 127.0.0.1:$plain_port
listen rsa
  bind 127.0.0.1:$r ssl crt $work/rsa_both.pem
  server backend 127.0.0.1:$plain_port
listen orig
  bind 127.0.0.1:$b
  server backend 127.0.0.1:$tls_port ssl verify none
listen origca
  bind 127.0.0.1:$v
  server backend 127.0.0.1:$tls_port ssl verify required ca-file $work/bundle.pem verifyhost localhost sni str(localhost)
CFG
  taskset -c "$relay_cpu" haproxy -q -f "$work/haproxy.cfg" &
  pids+=($!); pid[haproxy]=$!; term[haproxy]=$a; orig[haproxy]=$b; rsa[haproxy]=$r; origca[haproxy]=$v
  targets+=(haproxy)
  wait_port "$a"; wait_port "$b"; wait_port "$r"; wait_port "$v"
fi
if command -v hitch >/dev/null; then
  a=$(free_port); r=$(free_port)
  # hitch refuses to run its workers as root; they read nothing after start.
  user=""
  [ "$(id -u)" -eq 0 ] && user='user = "nobody"'
  cat >"$work/hitch.conf" <<CFG
frontend = {
  host = "127.0.0.1"
  port = "$a"
  pem-file = "$work/both.pem"
}
frontend = {
  host = "127.0.0.1"
  port = "$r"
  pem-file = "$work/rsa_both.pem"
}
backend = "[127.0.0.1]:$plain_port"
workers = 1
daemon = off
tls-protos = TLSv1.2 TLSv1.3
$user
CFG
  taskset -c "$relay_cpu" hitch --config="$work/hitch.conf" >"$work/hitch.log" 2>&1 &
  pids+=($!); term[hitch]=$a; rsa[hitch]=$r
  wait_port "$a"; wait_port "$r"
  # The worker is the child that says "Process 0 online": its CPU and memory
  # are the relay's.
  for _ in $(seq 100); do
    w=$(sed -n 's/.*\[ *\([0-9]*\)\] {core} Process 0 online.*/\1/p' "$work/hitch.log")
    [ -n "$w" ] && break
    sleep 0.05
  done
  [ -n "$w" ] && { pid[hitch]=$w; targets+=(hitch); }
fi

# label|side|fwbench arguments; side "term" loads with TLS, "orig" with
# plain TCP (direct always speaks TLS: that is the path without a relay).
scenarios=(
  "tls_bulk1|term|bulk --conns 1"
  "tls_rr16|term|rr --conns 16"
  "tls_hs1|term|hs --conns 1"
  "tls_hs32|term|hs --conns 32"
  "tls_hs32_rsa|rsa|hs --conns 32"
  "orig_bulk1|orig|bulk --conns 1"
  "orig_hs1_ca|origca|hs --conns 1"
)
results="$work/results.jsonl"
run_one() {  # label side target args...
  local label=$1 side=$2 t=$3; shift 3
  local scen=$1; shift
  local port tls=()
  case "$side" in
    term) port=${term[$t]:-}; tls=(--tls) ;;
    rsa) port=${rsa[$t]:-}; tls=(--tls) ;;
    origca) port=${origca[$t]:-} ;;
    *) port=${orig[$t]:-} ;;
  esac
  [ -n "$port" ] || return 0  # the target has no such side
  [ "$t" = direct ] && tls=(--tls)
  local line
  line=$(taskset -c "$load_cpu" "$tool" load "$scen" "$port" "$@" "${tls[@]}" --pid "${pid[$t]}") ||
    { echo "fwbench failed: $label $t" >&2; return 0; }
  echo "{\"target\":\"$t\",\"label\":\"$label\",\"round\":$round,\"data\":$line}" >>"$results"
}
for round in $(seq "$rounds"); do
  for s in "${scenarios[@]}"; do
    IFS='|' read -r label side args <<<"$s"
    [[ "$label" =~ $only ]] || continue
    for t in "${targets[@]}"; do
      # shellcheck disable=SC2086
      run_one "$label" "$side" "$t" $args --seconds "$secs"
      case "$label" in tls_hs*) sleep 1 ;; esac  # let TIME_WAIT sockets settle
    done
  done
done
round=1
for t in "${targets[@]}"; do
  [ "$t" = direct ] && continue
  [[ tls_idle =~ $only ]] || continue
  run_one tls_idle term "$t" idle --conns "$idle_n"
  sleep 1
done
# System calls per MB: one more run of each bulk scenario with the relay
# under strace -c (which slows it, so this run's speed is not used).
count_syscalls() {  # label side target
  local label=$1 side=$2 t=$3 port tls=() line sp
  if [ "$side" = term ]; then port=${term[$t]:-}; tls=(--tls); else port=${orig[$t]:-}; fi
  [ -n "$port" ] || return 0
  strace -c -f -p "${pid[$t]}" -o "$work/strace.out" 2>/dev/null &
  sp=$!
  sleep 1  # attached to every thread
  line=$(taskset -c "$load_cpu" "$tool" load bulk "$port" --conns 1 --seconds "$secs" "${tls[@]}") || line=""
  kill -INT "$sp"; wait "$sp" || true
  [ -n "$line" ] || return 0
  /usr/bin/python3 - "$work/strace.out" "$t" "$label" "$line" >>"$results" <<'PY'
import json, sys
calls = {}
for row in open(sys.argv[1]):
    f = row.split()
    if len(f) >= 5 and f[3].isdigit() and f[-1] != "total":
        calls[f[-1]] = int(f[3])
d = json.loads(sys.argv[4])
print(json.dumps({"target": sys.argv[2], "label": sys.argv[3], "mb": d["mb_s"] * d["wall_s"], "syscalls": calls}))
PY
}
if [ "${STRACE:-1}" = 1 ] && command -v strace >/dev/null; then
  for s in "${scenarios[@]}"; do
    IFS='|' read -r label side args <<<"$s"
    [[ "$label" == *bulk* && "$label" =~ $only ]] || continue
    for t in "${targets[@]}"; do
      [ "$t" = direct ] || count_syscalls "$label" "$side" "$t"
    done
  done
fi
cp "$results" "${RESULTS:-/tmp/ferrowire-tls-bench.jsonl}"
aes=$(openssl speed -seconds 1 -evp aes-128-gcm 2>/dev/null | awk '/^AES-128-GCM/ {print $NF}')
ecdsa=$(openssl speed -seconds 1 ecdsap256 2>/dev/null | awk '/256 bits ecdsa/ {print $(NF-1)}')
echo "limits on this machine: openssl speed aes-128-gcm 16 KiB blocks ${aes}; ECDSA P-256 signs/s ${ecdsa}"
/usr/bin/python3 bench/report.py "$results"
