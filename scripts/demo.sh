#!/usr/bin/env bash
# The desktop app. On a display that answers ($DISPLAY, which sudo keeps) it is brena-tolva
# itself, run as the person who ran sudo. Without a display it is the whole product on private
# X servers: the service in the foreground with the real helper hosting one display (moving
# content), registered with the test rendezvous server under a device ID, and the brena-tolva
# window on another display connecting to it by that ID through its page; it says what
# happened and saves a screenshot of the window. Installs what it needs and builds first.
#   scripts/demo.sh [segundos]
set -euo pipefail
cd "$(dirname "$0")/.."
segundos=${1:-5}
bash scripts/instalar.sh
bash scripts/compilar.sh build >/dev/null

if [ -n "${DISPLAY:-}" ] && xset -display "$DISPLAY" q >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    # Not as root: the app keeps its settings and device ID in the person's own folders.
    uid=$(id -u "$SUDO_USER")
    entorno=(DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="/run/user/$uid")
    [ -n "${XAUTHORITY:-}" ] && entorno+=(XAUTHORITY="$XAUTHORITY")
    [ -S "/run/user/$uid/bus" ] && entorno+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
    exec sudo -H -u "$SUDO_USER" env "${entorno[@]}" "$PWD/build/bin/brena-tolva"
  fi
  exec build/bin/brena-tolva
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: no hay pantalla; la prueba en pantallas propias corre como root: sudo bash $0" >&2
  exit 1
fi
exec build/bin/tolva_demo_ventana --segundos "$segundos" --imagen "$PWD/build/demo-ventana.jpg"
