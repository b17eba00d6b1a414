#!/usr/bin/env bash
# Installs everything FerroWire needs to build, test and benchmark, from
# Debian packages. Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev openssl libasio-dev nlohmann-json3-dev libsystemd-dev libcap-dev
  libgtest-dev googletest
  python3 python3-pytest curl
  dpkg-dev file man-db groff-base systemd
  clang-14 libclang-rt-14-dev valgrind util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
