#!/usr/bin/env bash
# Configures and builds one configuration.
#   scripts/compilar.sh [carpeta] [cmake options...]
# Default folder: build (warnings are errors). Programs end up in <carpeta>/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
carpeta=${1:-build}
shift || true
cmake -S . -B "$carpeta" -G Ninja -DTOLVA_WERROR=ON "$@" >/dev/null
cmake --build "$carpeta" -j"$(nproc)"
