#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs to check the project: installs the packages,
# builds with warnings as errors and runs every test, then runs the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded suites under ThreadSanitizer,
# fuzzes every parser of outside bytes for a bounded time, and runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/instalar.sh

hilos=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== compilación normal"
bash scripts/compilar.sh build
ctest --test-dir build -j"$hilos" --timeout 300

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/compilar.sh build-asan -DTOLVA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$hilos" --timeout 600

echo "== ThreadSanitizer (suites con hilos)"
bash scripts/compilar.sh build-tsan -DTOLVA_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
# ThreadSanitizer needs a fixed address layout on kernels with wide mmap randomisation.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  setarch "$(uname -m)" -R ctest --test-dir build-tsan -L '^hilos-' -j"$hilos" --timeout 600

echo "== fuzz"
bash scripts/fuzz.sh

echo "== benchmarks"
bash scripts/medir.sh build
