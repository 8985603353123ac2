#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing Brena Tolva needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

paquetes=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # libraries
  libsodium-dev libboost1.81-dev libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libopenh264-dev libturbojpeg0-dev
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev libxtst-dev
  libsystemd-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libyuv-dev
  xvfb x11-xserver-utils xclip coturn
  python3 python3-spake2 python3-cryptography
)

falta=()
for p in "${paquetes[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    falta+=("$p")
  fi
done

if [ ${#falta[@]} -eq 0 ]; then
  echo "instalar: todos los paquetes ya están instalados"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "instalar: faltan paquetes (${falta[*]}) y hace falta ser root para instalarlos:" >&2
  echo "  sudo $0" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${falta[@]}"
