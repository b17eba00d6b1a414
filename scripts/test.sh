#!/usr/bin/env bash
# Sets up the machine, builds FerroWire and runs every test, in stages:
#   ctest  the build (scripts/build.sh) and every unit and end-to-end test
#   asan   the suite under AddressSanitizer (scripts/sanitize.sh)
#   tsan   the threaded tests under ThreadSanitizer (scripts/sanitize.sh)
#   fuzz   every fuzz target for FUZZ_SECONDS (scripts/fuzz.sh)
# SKIP_SANITIZE=1 or SKIP_FUZZ=1 leave those out. Every stage runs even when
# an earlier one failed; the last lines say how each went, and the exit code
# is 1 when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
dir="${BUILD_DIR:-build}"

summary=()
passed=0
failed=0

# stage <name> <command...>: runs the command and records how it ended.
stage() {
  local name=$1 rc
  shift
  echo "test.sh: stage $name"
  "$@"
  rc=$?
  if [ "$rc" = 0 ]; then
    summary+=("stage $name: passed")
    passed=$((passed + 1))
  else
    summary+=("stage $name: failed (rc $rc)")
    failed=$((failed + 1))
  fi
}

skip() {  # <name> <reason>
  summary+=("stage $1: skipped ($2)")
}

build_and_ctest() {
  bash scripts/build.sh &&
    ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 900
}

stage ctest build_and_ctest
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  stage asan env SANITIZE_ONLY=asan bash scripts/sanitize.sh
  stage tsan env SANITIZE_ONLY=tsan bash scripts/sanitize.sh
else
  skip asan SKIP_SANITIZE=1
  skip tsan SKIP_SANITIZE=1
fi
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  stage fuzz bash scripts/fuzz.sh
else
  skip fuzz SKIP_FUZZ=1
fi

echo
printf '%s\n' "${summary[@]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" = 0 ]
