#!/usr/bin/env bash
# Runs every benchmark program of a build folder (default: build) and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
carpeta=${1:-build}
for b in "$carpeta"/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "-- $(basename "$b")"
  "$b"
done
