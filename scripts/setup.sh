#!/usr/bin/env bash
# Installs everything FerroWire needs to build, test and benchmark, from
# Debian packages. Safe to run again: packages already present are skipped.
# `setup.sh build` installs only what building and running the program
# needs (scripts/demo.sh uses it): the list below without the test tools.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev openssl nlohmann-json3-dev libsystemd-dev
  libc-ares-dev unicode-data
  libgtest-dev googletest
  python3 python3-pytest python3-yaml curl haproxy
  dpkg-dev file man-db groff-base systemd lintian
  clang-14 libclang-rt-14-dev valgrind util-linux iproute2
)
# Needed by the tests, the sanitizer and fuzz builds and the packaging
# checks, not by the program.
test_only=(
  libgtest-dev googletest python3-pytest python3-yaml curl haproxy
  file man-db groff-base systemd lintian
  clang-14 libclang-rt-14-dev valgrind iproute2
)

case "${1:-all}" in
  all) wanted=("${packages[@]}") ;;
  build)
    wanted=()
    for p in "${packages[@]}"; do
      [[ " ${test_only[*]} " == *" $p "* ]] || wanted+=("$p")
    done
    ;;
  *) echo "usage: setup.sh [all|build]" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  # While another apt or dpkg (an unattended upgrade, say) holds their
  # locks, apt-get waits for the dpkg lock itself and dpkg_lock_wait.sh runs
  # it again when it was refused another lock, each within DPKG_LOCK_WAIT
  # seconds (300 by default).
  wait="${DPKG_LOCK_WAIT:-300}"
  run=(env DEBIAN_FRONTEND=noninteractive DPKG_LOCK_WAIT="$wait"
       bash "$(dirname "$0")/dpkg_lock_wait.sh" apt-get -o DPkg::Lock::Timeout="$wait")
  [ "$(id -u)" -ne 0 ] && run=(sudo "${run[@]}")
  "${run[@]}" update -qq
  "${run[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
