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
  libsystemd-dev libsecret-1-dev
  # the service: systemd-analyze checks its unit; a private bus stands in for logind's
  systemd dbus-daemon util-linux
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libyuv-dev
  xvfb x11-xserver-utils xclip coturn
  # a real Secret Service for the credential-store tests (dbus-x11 is the session bus that
  # gnome-keyring asks for, without systemd's user session)
  dbus dbus-x11 gnome-keyring
  # the network lab: namespaces, NAT, slow links
  iproute2 nftables vde2 procps
  python3 python3-spake2 python3-cryptography
  # the page: its build, the shell's webview with its H.264 decoder, the page's browsers
  nodejs libwebkit2gtk-4.1-dev gstreamer1.0-libav chromium webkit2gtk-driver
  # the desktop program: GTK 3 and Brotli for the built-in page; what it starts at run time
  # (xdg-open for pages and folders, pkexec for the relaunch as administrator)
  libgtk-3-dev libbrotli-dev xdg-utils pkexec
  # coverage-guided fuzzing of the parsers
  afl++
  # the Debian package: its icons drawn from the page's, its dependencies, the fresh Debian 12
  # root its install test makes (xwininfo finds the program's window there)
  librsvg2-bin dpkg-dev debootstrap x11-utils
)
# Debian's npm, unless the nodejs already there brings its own.
if ! command -v npm >/dev/null 2>&1; then
  paquetes+=(npm)
fi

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
