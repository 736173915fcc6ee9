#!/usr/bin/env bash
# Installs, as root on Debian 12, every package the project builds, tests and demonstrates with.
set -euo pipefail
packages=(
  cmake g++ make pkg-config
  clang libclang-rt-14-dev
  libx11-dev libxt-dev libmotif-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev
  xvfb xauth x11-xserver-utils x11-apps imagemagick
  nginx-light
  strace
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
