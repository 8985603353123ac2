#!/usr/bin/env bash
# A live session on this machine: a private Xvfb display with moving content, the host on it
# (real capture, encoders and input), the test rendezvous server with the host registered
# under a device ID, and a viewer that connects with the shown code, holds the session a few
# seconds and sums it up. Installs what it needs and builds first.
#   scripts/demo.sh [segundos]
set -euo pipefail
cd "$(dirname "$0")/.."
segundos=${1:-5}
bash scripts/instalar.sh
bash scripts/compilar.sh build >/dev/null

bin=build/bin
tmp=$(mktemp -d)
pids=()
terminar() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT

# A private display: Xvfb picks a free number and writes it on the given descriptor.
exec 3> "$tmp/pantalla"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$tmp/pantalla" ] && break; sleep 0.05; done
pantalla=":$(tr -d '\n' < "$tmp/pantalla")"

# The rendezvous server on a free loopback port.
"$bin/encuentro_servidor" > "$tmp/servidor" 2>"$tmp/servidor.err" &
pids+=($!)
for _ in $(seq 100); do grep -q "escuchando en" "$tmp/servidor" 2>/dev/null && break; sleep 0.05; done
servidor=$(sed -n 's/^escuchando en //p' "$tmp/servidor")

id=123456789
codigo=$(printf '%06d' $((RANDOM % 1000000)))
# POR_DIRECCION=1 leaves the rendezvous server out and connects on the local network instead.
registro=(--servidor "$servidor" --id "$id")
[ "${POR_DIRECCION:-0}" = 1 ] && registro=()
"$bin/tolva_anfitrion_prueba" --puerto 0 --pantalla "$pantalla" --codigo "$codigo" "${registro[@]}" --mover \
  > "$tmp/anfitrion" 2>"$tmp/anfitrion.err" &
pids+=($!)
for _ in $(seq 100); do grep -q "^ANFITRION" "$tmp/anfitrion" 2>/dev/null && break; sleep 0.05; done
puerto=$(sed -n 's/^ANFITRION codigo=[0-9]* puerto=\([0-9]*\)$/\1/p' "$tmp/anfitrion")
if [ ${#registro[@]} -gt 0 ]; then
  for _ in $(seq 100); do grep -q "servidor enLinea" "$tmp/anfitrion.err" 2>/dev/null && break; sleep 0.05; done
fi

echo "pantalla $pantalla, servidor de encuentro $servidor, anfitrión con ID $id y código $codigo"
destino=$id
[ "${POR_DIRECCION:-0}" = 1 ] && destino="127.0.0.1:$puerto"
"$bin/tolva_demo_visor" --destino "$destino" --codigo "$codigo" --servidor "$servidor" \
  --segundos "$segundos" --imagen "$PWD/build/ultimo-cuadro.jpg"
