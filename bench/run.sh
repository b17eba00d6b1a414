#!/usr/bin/env bash
# Benchmarks ferrowire against the direct path and the peer relays found on
# this machine (socat, haproxy; stunnel relays only TLS, so it sits out the
# plain scenarios). The relays run pinned to CPU 0, backend and load on CPU 1.
# Every scenario runs ROUNDS times, targets interleaved; the table shows
# medians. Usage: bench/run.sh [build-dir]   (ROUNDS=3 SECONDS=2 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh "${1:-}"

backend_port=$(free_port)
taskset -c "$load_cpu" "$tool" backend "$backend_port" & pids+=($!)
wait_port "$backend_port"

declare -A port pid
targets=(direct)
port[direct]=$backend_port
pid[direct]=0

p=$(free_port)
cat >"$work/ferrowire.json" <<JSON
{"tunnels":[{"listen":{"address":"127.0.0.1","port":$p},
             "connect":{"address":"127.0.0.1","port":$backend_port,"timeout":10}}]}
JSON
taskset -c "$relay_cpu" "$fw" --foreground --mono --config "$work/ferrowire.json" >/dev/null 2>"$work/ferrowire.log" &
pids+=($!); pid[ferrowire]=$!; port[ferrowire]=$p; targets+=(ferrowire)
wait_port "$p"

if command -v socat >/dev/null; then
  p=$(free_port)
  taskset -c "$relay_cpu" socat "TCP-LISTEN:$p,bind=127.0.0.1,fork,reuseaddr,backlog=4096" \
    "TCP:127.0.0.1:$backend_port,nodelay" 2>/dev/null &
  pids+=($!); pid[socat]=$!; port[socat]=$p; targets+=(socat)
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
  bind 127.0.0.1:$p
  server backend 127.0.0.1:$backend_port
CFG
  taskset -c "$relay_cpu" haproxy -q -f "$work/haproxy.cfg" &
  pids+=($!); pid[haproxy]=$!; port[haproxy]=$p; targets+=(haproxy)
  wait_port "$p"
fi
command -v stunnel4 >/dev/null && echo "stunnel: TLS-only relay, left out of the plain scenarios" >&2

scenarios=(
  "bulk1|bulk --conns 1"
  "bulk8|bulk --conns 8"
  "rr1|rr --conns 1"
  "rr16|rr --conns 16"
  "rr64|rr --conns 64"
  "paced5k|rr --conns 16 --rate 5000"
  "connrate|connrate --conns 1"
)
results="$work/results.jsonl"
for round in $(seq "$rounds"); do
  for s in "${scenarios[@]}"; do
    label="${s%%|*}"
    args="${s#*|}"
    for t in "${targets[@]}"; do
      # shellcheck disable=SC2086
      line=$(taskset -c "$load_cpu" "$tool" load ${args%% *} "${port[$t]}" ${args#* } \
               --seconds "$secs" --pid "${pid[$t]}")
      echo "{\"target\":\"$t\",\"label\":\"$label\",\"round\":$round,\"data\":$line}" >>"$results"
      [ "$label" = connrate ] && sleep 1  # let TIME_WAIT sockets settle
    done
  done
done
# Memory per idle connection: 8,000 connections held open (socat forks a
# process per connection, so it sits this one out).
for t in ferrowire haproxy; do
  [ -n "${port[$t]:-}" ] || continue
  line=$(taskset -c "$load_cpu" "$tool" load idle "${port[$t]}" --conns 8000 --pid "${pid[$t]}")
  echo "{\"target\":\"$t\",\"label\":\"idle8000\",\"round\":1,\"data\":$line}" >>"$results"
  sleep 1
done
cp "$results" "${RESULTS:-/tmp/ferrowire-bench.jsonl}"
/usr/bin/python3 bench/report.py "$results"
