#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/<objetivo>) with AFL++ coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz, runs each over its seeds, then fuzzes each for a
# bounded time, several at once. Fails when a seed or a fuzzed input crashes a target, or
# when an input that timed out still hangs when run again.
#   scripts/fuzz.sh [objetivo...]           (default: every target)
# Settings: TOLVA_FUZZ_SEGUNDOS (per target, default 60), TOLVA_FUZZ_HILOS (targets at once,
# default: the number of processors). Crashing inputs are copied to build-fuzz/fallos/<objetivo>;
# to reproduce one: build-fuzz/bin/fuzz_<objetivo> FILE. Once fixed, keep it as a seed in
# fuzz/<objetivo>/semillas so every test run checks it.
set -euo pipefail
cd "$(dirname "$0")/.."
carpeta=build-fuzz
segundos=${TOLVA_FUZZ_SEGUNDOS:-60}
hilos=${TOLVA_FUZZ_HILOS:-$(nproc)}

if [ $# -gt 0 ]; then
  objetivos=("$@")
else
  objetivos=()
  for d in fuzz/*/; do
    n=$(basename "$d")
    [ "$n" = comun ] || objetivos+=("$n")
  done
fi

echo "== fuzz: compilación (${#objetivos[@]} objetivos)"
# Warnings are not errors here: GCC 12 with the sanitizers and coverage reports uninitialised
# values that are not (the same code builds with -Werror everywhere else). -O1 with line
# tables only builds in half the time of -O2 -g and still names the lines of a crash.
cmake -S . -B "$carpeta" -G Ninja -DTOLVA_WERROR=OFF -DTOLVA_FUZZ=ON \
  -DTOLVA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$carpeta" -j"$(nproc)" --target fuzz_objetivos

echo "== fuzz: semillas"
for o in "${objetivos[@]}"; do
  "$carpeta/bin/fuzz_$o" "fuzz/$o/semillas" >/dev/null 2>"$carpeta/semillas-$o.log" || {
    cat "$carpeta/semillas-$o.log" >&2
    echo "fuzz: una semilla de $o falla" >&2
    exit 1
  }
done

# afl-fuzz refuses to start on a machine that sends core dumps to a helper program or scales
# the CPU frequency; neither matters for a bounded run. Several runs share the machine, so
# none binds itself to a core.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export AFL_NO_UI=1 AFL_FAST_CAL=1

salida=$carpeta/salida
rm -rf "$salida" "$carpeta/fallos"
mkdir -p "$salida"

correr() {
  local o=$1
  local dicc=()
  [ -f "fuzz/$o/diccionario.txt" ] && dicc=(-x "fuzz/$o/diccionario.txt")
  # -c 0: the target's own comparison hooks serve CmpLog, which finds the words and
  # numbers the parsers compare against.
  afl-fuzz -i "fuzz/$o/semillas" -o "$salida/$o" -m none -t 2000 -V "$segundos" -c 0 \
    "${dicc[@]}" -- "$carpeta/bin/fuzz_$o" >"$salida/$o.log" 2>&1
}

echo "== fuzz: $segundos s por objetivo, $hilos a la vez"
inicio=$SECONDS
declare -A procesos=()
for o in "${objetivos[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$hilos" ]; do wait -n || true; done
  correr "$o" &
  procesos[$o]=$!
done
fallidos=()
for o in "${objetivos[@]}"; do
  wait "${procesos[$o]}" || fallidos+=("$o (afl-fuzz terminó mal: $salida/$o.log)")
done

for o in "${objetivos[@]}"; do
  stats=$salida/$o/default/fuzzer_stats
  if [ -f "$stats" ]; then
    valor() { sed -n "s/^$1 *: *//p" "$stats"; }
    printf '%-12s %10s entradas  %6s/s  corpus %-5s cobertura %s\n' "$o" "$(valor execs_done)" \
      "$(valor execs_per_sec)" "$(valor corpus_count)" "$(valor bitmap_cvg)"
  fi
  fallos=$(find "$salida/$o/default/crashes" -type f -name 'id:*' 2>/dev/null | wc -l)
  if [ "$fallos" -gt 0 ]; then
    mkdir -p "$carpeta/fallos/$o"
    cp "$salida/$o/default/crashes"/id:* "$carpeta/fallos/$o/"
    fallidos+=("$o ($fallos entradas que lo rompen en $carpeta/fallos/$o)")
  fi
  # A time-out may be a loaded machine; an input that still runs for 20 s is a hang.
  for h in "$salida/$o/default/hangs"/id:*; do
    [ -f "$h" ] || continue
    if ! timeout 20 "$carpeta/bin/fuzz_$o" "$h" >/dev/null 2>&1; then
      mkdir -p "$carpeta/fallos/$o"
      cp "$h" "$carpeta/fallos/$o/"
      fallidos+=("$o (una entrada que lo cuelga o lo rompe: $carpeta/fallos/$o/$(basename "$h"))")
    fi
  done
done
echo "fuzz: $((SECONDS - inicio)) s"

if [ ${#fallidos[@]} -gt 0 ]; then
  printf 'fuzz: %s\n' "${fallidos[@]}" >&2
  for d in "$carpeta/fallos"/*/; do
    [ -d "$d" ] || continue
    o=$(basename "$d")
    for f in "$d"*; do
      echo "---- $o: $f" >&2
      "$carpeta/bin/fuzz_$o" "$f" 2>&1 | tail -40 >&2 || true
      break
    done
  done
  exit 1
fi
echo "fuzz: ningún fallo"
