#!/usr/bin/env bash
# Runs the test suite under the sanitizers:
#   build-asan: every test with AddressSanitizer (leaks included) and
#               UndefinedBehaviorSanitizer; any finding fails its test.
#   build-tsan: the relay, tunnel and TLS tests (unit and end-to-end) with
#               ThreadSanitizer; a test filter that matches no test fails.
# SANITIZE_ONLY=asan or =tsan runs one of them. Both run even when the
# first fails; a line per run at the end says how each went, and the exit
# code is 1 when either failed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
only="${SANITIZE_ONLY:-}"
case "$only" in
  "" | asan | tsan) ;;
  *) echo "sanitize.sh: SANITIZE_ONLY is asan, tsan or empty, not '$only'" >&2; exit 2 ;;
esac

configure() {  # <dir> <sanitizers> [extra cmake args]
  local dir="$1" san="$2"
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWIRE_BENCH=OFF \
    -DFERROWIRE_SANITIZE="$san" "$@" >/dev/null
}

asan() (
  set -e
  # No vptr check: the sanitizer runtime opens a pipe to test whether it may
  # read an object's vtable, so under the descriptor exhaustion that the
  # fault tests cause on purpose it reports valid objects as invalid.
  configure build-asan address,undefined \
    -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" -DFERROWIRE_SANITIZE_FLAGS="-fno-sanitize=vptr"
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900
)

tsan() (
  set -e
  configure build-tsan thread
  cmake --build build-tsan -j"$jobs" --target ferrowire unit_tests
  # TSan needs the older, smaller mmap randomisation on recent kernels.
  run=()
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] && command -v setarch >/dev/null; then
    run=(setarch "$(uname -m)" -R)
  fi
  # The relay and TLS end-to-end tests run too. The load, fault and soak
  # tests move hundreds of megabytes under per-read time limits that a
  # ThreadSanitizer build (5-15 times slower) misses on two cores;
  # TSAN_E2E=1 adds every end-to-end test.
  filters=(LoopTest Relay Tls Dial Resolver ListenTcp Pinning e2e_test_tunnel_plain e2e_test_tls_tunnels e2e_test_tls_custom e2e_test_reload)
  [ "${TSAN_E2E:-0}" = 1 ] && filters+=(e2e_)
  # A name that matches no test would quietly test nothing: stop instead.
  for f in "${filters[@]}"; do
    listed="$(ctest --test-dir build-tsan -N -R "$f")"
    if ! grep -q '^ *Test *#' <<<"$listed"; then
      echo "sanitize.sh: the ThreadSanitizer filter '$f' matches no test" >&2
      exit 1
    fi
  done
  subset="$(IFS='|'; echo "${filters[*]}")"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    "${run[@]}" ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 900 -R "$subset"
)

summary=()
failed=0
for which in asan tsan; do
  [ -z "$only" ] || [ "$only" = "$which" ] || continue
  "$which"
  rc=$?
  if [ "$rc" = 0 ]; then
    summary+=("sanitize.sh: $which passed")
  else
    summary+=("sanitize.sh: $which failed (rc $rc)")
    failed=1
  fi
done
printf '%s\n' "${summary[@]}"
exit "$failed"
