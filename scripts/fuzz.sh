#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ (or $FUZZ_BUILD_DIR) and runs
# each for $FUZZ_SECONDS seconds (default 20), starting from its committed
# corpus in tests/fuzz/corpus/<target>/. New inputs go to a scratch
# directory; a crashing input is kept in <build dir>/fuzz-artifacts/ (commit
# it to the corpus once fixed: the replay test then runs it in every build).
# FUZZ_TARGETS picks targets (default: all). Exits 1 when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
dir="${FUZZ_BUILD_DIR:-build-fuzz}"
read -r -a targets <<< "${FUZZ_TARGETS:-cli_options preprocess config_decode custom json_display keypair pem server_name sigalgs alpn supported_versions key_fit}"

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERROWIRE_FUZZ=ON -DFERROWIRE_TESTS=OFF -DFERROWIRE_BENCH=OFF \
  -DFERROWIRE_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

work="$(mktemp -d "${TMPDIR:-/tmp}/ferrowire-fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT
artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts"

# Real key pairs as extra seeds for the key pair target, made here because
# keys are never committed.
seeds="$work/keypair-seeds"
mkdir -p "$seeds"
(
  cd "$seeds"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key \
    -out ec.crt -subj /CN=fuzz -days 2 2>/dev/null
  openssl ec -in ec.key -aes128 -passout pass:secret -out ec-aes.key 2>/dev/null
  openssl req -x509 -newkey rsa:1024 -nodes -keyout rsa.key -out rsa.crt -subj /CN=fuzz -days 2 2>/dev/null
  openssl rsa -in rsa.key -traditional -des3 -passout pass:secret -out rsa-des3.key 2>/dev/null
  { cat ec.crt; printf '\0'; cat ec.key; } > seed-ec
  { cat ec.crt; printf '\0'; cat ec-aes.key; printf '\0secret'; } > seed-ec-aes
  { cat ec.crt; printf '\0'; cat ec-aes.key; printf '\0wrong'; } > seed-ec-wrong
  { cat rsa.crt; printf '\0'; cat rsa-des3.key; printf '\0secret'; } > seed-rsa-des3
  { cat rsa.crt ec.crt; printf '\0'; cat rsa.key; } > seed-rsa-chain
  rm -f ./*.key ./*.crt
) || echo "fuzz: could not make key seeds; going on without them" >&2

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
printf '%-18s %12s %10s %8s %6s\n' target executions exec/s seconds corpus
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  extra=()
  [ "$t" = keypair ] && extra=("$seeds")
  log="$work/$t.log"
  start=$(date +%s)
  rc=0
  "$dir/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$work/$t" "tests/fuzz/corpus/$t" "${extra[@]}" >"$log" 2>&1 || rc=$?
  took=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corp=$(find "$work/$t" "tests/fuzz/corpus/$t" -type f | wc -l)
  printf '%-18s %12s %10s %8s %6s\n' "$t" "${runs:-?}" "${speed:-?}" "$took" "$corp"
  if [ "$rc" -ne 0 ]; then
    failed+=("$t")
    echo "fuzz: $t failed (exit $rc); its log:" >&2
    grep -v '^#' "$log" | tail -60 >&2
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]} (inputs in $artifacts/)" >&2
  exit 1
fi
