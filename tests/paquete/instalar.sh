#!/usr/bin/env bash
# The package installed as a user installs it: a fresh Debian 12 root (debootstrap minbase),
# apt-get install of the .deb made from the build tree, its dependencies from the Debian
# mirror the machine's apt uses. Then every program's libraries resolve, the service starts in
# the foreground and makes its socket, the helper starts, the desktop program maps its window
# on a private Xvfb, the unit passes systemd-analyze verify, and dpkg -r and --purge leave
# nothing behind. No systemd runs in the root: the unit is enabled (its links), never started.
#   tests/paquete/instalar.sh ARBOL
# Needs root. The debootstrap result is kept in $TOLVA_CACHE_PRUEBAS (default
# /var/cache/brena-tolva-pruebas), one per day, and the downloaded packages beside it.
set -euo pipefail
fuente=$(cd "$(dirname "$0")/../.." && pwd)
cache=${TOLVA_CACHE_PRUEBAS:-/var/cache/brena-tolva-pruebas}
suite=bookworm

# ------------------------------------------------------------------ inside the namespaces
# Everything that mounts runs in a mount namespace of its own (propagation private) and a PID
# namespace: whatever happens, the mounts go away with it and no process of the root stays.
if [[ ${1:-} == --dentro ]]; then
  obra=$2 deb=$3
  raiz=$obra/raiz
  fallos=0
  ok() { echo "ok: $*"; }
  mal() { echo "FALLO: $*"; fallos=$((fallos + 1)); }
  en_raiz() { chroot "$raiz" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

  montados=()
  montar() {  # montar DESTINO mount-arguments...
    local destino=$1; shift
    mkdir -p "$destino"
    mount "$@" "$destino"
    montados+=("$destino")
  }
  desmontar() {
    local i
    for ((i = ${#montados[@]} - 1; i >= 0; i--)); do umount -l "${montados[i]}" 2>/dev/null || true; done
    montados=()
  }
  trap desmontar EXIT

  # The Debian sources of the machine's apt (deb822 or one-line lists alike).
  mapfile -t fuentes < <(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' \
                           'Created-By: Packages' 2>/dev/null | awk -v s="$suite" '$2 ~ "^" s {print}' | sort -u)
  espejo=
  for f in "${fuentes[@]}"; do
    read -r sitio version _ <<<"$f"
    if [[ $version == "$suite" ]]; then espejo=$sitio; fi
  done
  if [[ -z $espejo ]]; then
    echo "apt de esta máquina no tiene fuentes de $suite" >&2
    exit 1
  fi

  # ---- the fresh root: from today's cache, else debootstrap (kept for the rest of the day)
  mkdir -p "$cache/archivos/partial"
  hoy=$(date +%Y%m%d)
  guardada=$cache/raiz-$suite-$hoy.tar
  inicio=$SECONDS
  exec 9>"$cache/cerrojo"
  flock 9
  if [[ -f $guardada ]]; then
    mkdir -p "$raiz"
    tar -C "$raiz" --numeric-owner -xpf "$guardada"
    echo "raíz: de la guardada de hoy ($((SECONDS - inicio)) s)"
  else
    debootstrap --variant=minbase --cache-dir="$cache/archivos" "$suite" "$raiz" "$espejo" \
      >"$obra/debootstrap.log" 2>&1 || { tail -20 "$obra/debootstrap.log"; exit 1; }
    rm -f "$cache"/raiz-*.tar
    tar -C "$raiz" --numeric-owner -cpf "$guardada.nueva" . && mv "$guardada.nueva" "$guardada"
    echo "raíz: debootstrap desde $espejo ($((SECONDS - inicio)) s)"
  fi
  flock -u 9

  montar "$raiz/proc" -t proc proc
  montar "$raiz/sys" -t sysfs sysfs
  montar "$raiz/dev" --rbind /dev
  montar "$raiz/run" -t tmpfs tmpfs
  montar "$raiz/var/cache/apt/archives" --bind "$cache/archivos"
  cp -L /etc/resolv.conf "$raiz/etc/resolv.conf"
  : >"$raiz/etc/apt/sources.list"
  declare -A vistas=()
  for f in "${fuentes[@]}"; do
    read -r sitio version componente <<<"$f"
    vistas["$sitio $version"]+=" $componente"
  done
  for k in "${!vistas[@]}"; do
    read -r sitio version <<<"$k"
    echo "deb $sitio $version${vistas[$k]}" >>"$raiz/etc/apt/sources.list"
  done
  # The machine's proxy for apt, if it has one.
  apt-config dump | grep -i '^Acquire::.*::Proxy' >"$raiz/etc/apt/apt.conf.d/90proxy" || true

  # ---- the install
  inicio=$SECONDS
  cp "$deb" "$raiz/tmp/"
  nombre=$(basename "$deb")
  en_raiz apt-get -q update >"$obra/apt.log" 2>&1 || { tail -20 "$obra/apt.log"; exit 1; }
  if en_raiz DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
       "/tmp/$nombre" >>"$obra/apt.log" 2>&1; then
    ok "apt-get install ./$nombre ($((SECONDS - inicio)) s)"
  else
    tail -30 "$obra/apt.log"
    mal "apt-get install ./$nombre"
    exit 1
  fi
  # Old versions of the kept packages go; today's stay for the next run.
  en_raiz apt-get -q autoclean >/dev/null 2>&1 || true

  mapfile -t archivos < <(en_raiz dpkg -L brena-tolva)
  for f in /usr/bin/brena-tolva /usr/lib/brena-tolva/tolva_servicio /usr/lib/brena-tolva/tolva-ayudante \
           /usr/lib/brena-tolva/libnucleo.so /usr/lib/brena-tolva/libencuentro.so \
           /usr/lib/systemd/system/BrenaTolva.service /usr/share/applications/brena-tolva.desktop \
           /usr/share/icons/hicolor/scalable/apps/brena-tolva.svg \
           /usr/share/icons/hicolor/{48x48,128x128,256x256}/apps/brena-tolva.png; do
    [[ -f $raiz$f ]] || mal "falta $f"
  done

  # ---- every program and library finds what it loads, inside the root
  for f in "${archivos[@]}"; do
    [[ -f $raiz$f ]] || continue
    [[ $(head -c4 "$raiz$f" | od -An -c | tr -d ' ') == 177ELF ]] || continue
    salida=$(en_raiz ldd "$f" 2>&1) || { mal "ldd $f: $salida"; continue; }
    if grep -q "not found" <<<"$salida"; then mal "ldd $f: $(grep 'not found' <<<"$salida" | tr -s ' \t' ' ')"
    else ok "ldd $f"; fi
  done
  # What no linker names: WebKit's H.264 decoder, the relaunch and the page opener.
  if compgen -G "$raiz/usr/lib/*/gstreamer-1.0/libgstlibav.so" >/dev/null; then ok "gstreamer1.0-libav"
  else mal "sin el decodificador de gstreamer1.0-libav"; fi
  for p in pkexec xdg-open; do
    if en_raiz sh -c "command -v $p" >/dev/null; then ok "$p"; else mal "sin $p"; fi
  done
  # The menu entry names a program on PATH and an icon of the theme.
  escritorio=$raiz/usr/share/applications/brena-tolva.desktop
  exec_=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$escritorio")
  icono=$(sed -n 's/^Icon=//p' "$escritorio")
  if en_raiz sh -c "command -v '$exec_'" >/dev/null && [[ -f $raiz/usr/share/icons/hicolor/48x48/apps/$icono.png ]]; then
    ok "brena-tolva.desktop: Exec=$exec_ Icon=$icono"
  else
    mal "brena-tolva.desktop: Exec=$exec_ Icon=$icono"
  fi

  # ---- the unit: enabled by the maintainer script (links only), and valid
  enlace=$raiz/etc/systemd/system/multi-user.target.wants/BrenaTolva.service
  if [[ $(readlink "$enlace" 2>/dev/null) == /usr/lib/systemd/system/BrenaTolva.service || \
        $(readlink "$enlace" 2>/dev/null) == /lib/systemd/system/BrenaTolva.service ]]; then
    ok "BrenaTolva.service habilitada"
  else
    mal "BrenaTolva.service sin habilitar ($enlace)"
  fi
  # The root's own systemd-analyze where the dependencies brought systemd in (as polkit's
  # do), else the machine's on the root.
  unidad=/usr/lib/systemd/system/BrenaTolva.service
  verificar=()
  if [[ -x $raiz/usr/bin/systemd-analyze ]]; then verificar=(en_raiz systemd-analyze verify "$unidad")
  elif command -v systemd-analyze >/dev/null; then verificar=(systemd-analyze verify --root="$raiz" "$unidad"); fi
  if ((${#verificar[@]})); then
    if salida=$("${verificar[@]}" 2>&1) && [[ -z $salida ]]; then ok "systemd-analyze verify"
    else mal "systemd-analyze verify: $salida"; fi
  else
    echo "(sin systemd-analyze: la unidad no se verifica)"
  fi

  # ---- the programs run, in a network namespace with loopback alone (no outside traffic),
  # on a display of their own
  unshare --net -- bash "$0" --sin-red "$obra" || fallos=$((fallos + $?))

  # ---- removal and purge
  if en_raiz dpkg -r brena-tolva >>"$obra/apt.log" 2>&1; then ok "dpkg -r"; else mal "dpkg -r"; fi
  quedan=()
  for f in "${archivos[@]}"; do
    if [[ -e $raiz$f && ! -d $raiz$f ]]; then quedan+=("$f"); fi
  done
  if ((${#quedan[@]})); then mal "tras dpkg -r quedan: ${quedan[*]}"; else ok "dpkg -r no deja archivos del paquete"; fi
  if en_raiz dpkg --purge brena-tolva >>"$obra/apt.log" 2>&1; then ok "dpkg --purge"; else mal "dpkg --purge"; fi
  restos=$(cd "$raiz" && find etc/systemd var/lib/brena-tolva var/log/brena-tolva -name '*BrenaTolva*' -o -path '*brena-tolva*' 2>/dev/null | head -5 || true)
  estado=$(en_raiz dpkg-query -W -f '${db:Status-Status}' brena-tolva 2>/dev/null || true)
  if [[ -z $restos && ( -z $estado || $estado == not-installed ) ]]; then ok "purgado sin restos"
  else mal "tras purgar: estado '$estado', quedan $restos"; fi

  exit $((fallos > 0))
fi

# ------------------------------------------------------------------ without the network
if [[ ${1:-} == --sin-red ]]; then
  obra=$2
  raiz=$obra/raiz
  fallos=0
  ok() { echo "ok: $*"; }
  mal() { echo "FALLO: $*"; fallos=$((fallos + 1)); }
  ip link set lo up
  pids=()
  terminar() { local p; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
  trap terminar EXIT
  # Our own /tmp for Xvfb's socket and lock, seen in the root as its /tmp/.X11-unix.
  mount -t tmpfs tmpfs /tmp
  mkdir -p /tmp/.X11-unix "$raiz/tmp/.X11-unix"
  chmod 1777 /tmp/.X11-unix
  mount --bind /tmp/.X11-unix "$raiz/tmp/.X11-unix"
  prueba=/tmp/prueba  # inside the root
  mkdir -p "$raiz$prueba"/{tuberia,datos,registros}
  entorno=(TOLVA_CARPETA_TUBERIA=$prueba/tuberia TOLVA_CARPETA_DATOS=$prueba/datos
           TOLVA_CARPETA_REGISTROS=$prueba/registros)
  # A command in the root; started in the background it is the program itself that $! names.
  en_raiz=(chroot "$raiz" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
  esperar() {  # esperar SEGUNDOS command...: until the command succeeds
    local hasta=$((SECONDS + $1)); shift
    until "$@"; do ((SECONDS < hasta)) || return 1; sleep 0.2; done
  }

  # The service in the foreground, as root: its socket appears, SIGTERM ends it with 0.
  "${en_raiz[@]}" "${entorno[@]}" /usr/lib/brena-tolva/tolva_servicio --primer-plano >"$obra/servicio.out" 2>&1 &
  servicio=$!
  pids+=("$servicio")
  if esperar 20 test -S "$raiz$prueba/tuberia/tuberia"; then ok "tolva_servicio --primer-plano: tuberia creada"
  else mal "tolva_servicio no creó su socket: $(tail -5 "$obra/servicio.out")"; fi
  kill -TERM "$servicio" 2>/dev/null || true
  estado=0; wait "$servicio" || estado=$?
  if ((estado == 0)); then ok "tolva_servicio termina con SIGTERM"
  else mal "tolva_servicio terminó con $estado: $(tail -5 "$obra/servicio.out")"; fi
  if grep -q "en marcha" "$raiz$prueba/registros/servicio.log" 2>/dev/null; then ok "servicio.log"
  else mal "sin servicio.log en $prueba/registros"; fi

  Xvfb :5 -nolisten tcp -screen 0 1280x800x24 >"$obra/xvfb.out" 2>&1 &
  pids+=($!)
  esperar 20 test -S /tmp/.X11-unix/X5 || mal "Xvfb no arrancó: $(cat "$obra/xvfb.out")"

  # The helper, as the service would start it in a session on that display: it writes its log
  # and stays up.
  "${en_raiz[@]}" "${entorno[@]}" DISPLAY=:5 /usr/lib/brena-tolva/tolva-ayudante --servicio --sesion 1 \
    >"$obra/ayudante.out" 2>&1 &
  ayudante=$!
  pids+=("$ayudante")
  if esperar 10 test -s "$raiz$prueba/registros/ayudante.log" && sleep 2 && kill -0 "$ayudante" 2>/dev/null; then
    ok "tolva-ayudante arranca: $(head -1 "$raiz$prueba/registros/ayudante.log")"
  else
    mal "tolva-ayudante: $(tail -5 "$obra/ayudante.out") $(tail -3 "$raiz$prueba/registros/ayudante.log" 2>/dev/null)"
  fi
  kill -TERM "$ayudante" 2>/dev/null || true

  # The desktop program as a person of the root, from its menu entry's command.
  "${en_raiz[@]}" useradd -m -s /bin/sh persona
  "${en_raiz[@]}" setpriv --reuid=persona --regid=persona --init-groups \
    env HOME=/home/persona USER=persona DISPLAY=:5 brena-tolva >"$obra/brena-tolva.out" 2>&1 &
  app=$!
  pids+=("$app")
  ventana() {
    local id
    id=$(xwininfo -display :5 -root -tree 2>/dev/null | awk '/"Brena Tolva"/ {print $1; exit}')
    [[ -n $id ]] && xwininfo -display :5 -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"
  }
  if esperar 60 ventana; then ok "brena-tolva muestra su ventana"
  else mal "brena-tolva sin ventana: $(tail -5 "$obra/brena-tolva.out")"; fi
  if grep -lqs WebKitWebProcess "$raiz"/proc/[0-9]*/cmdline; then ok "proceso web de WebKit en marcha"
  else mal "sin proceso web de WebKit"; fi
  if [[ -f $raiz/home/persona/.config/com.tesvar.tolva/ajustes.json ]]; then ok "ajustes.json de la persona"
  else mal "brena-tolva no escribió ajustes.json"; fi
  sleep 2
  if kill -0 "$app" 2>/dev/null; then ok "brena-tolva sigue en marcha"
  else mal "brena-tolva terminó: $(tail -5 "$obra/brena-tolva.out")"; fi
  terminar
  wait 2>/dev/null || true
  exit "$fallos"
fi

# ------------------------------------------------------------------ outside
arbol=$(realpath "${1:?uso: $0 ARBOL}")
if ((EUID != 0)); then
  echo "hace falta root (debootstrap, chroot)"
  exit 77
fi
obra=$(mktemp -d "$arbol/paquete-prueba.XXXXXX")
# The namespaces have ended before this runs, so nothing is mounted under the work folder.
# PAQUETE_CONSERVAR=1 keeps it (the root, the programs' output) to look at.
if [[ -z ${PAQUETE_CONSERVAR:-} ]]; then trap 'rm -rf --one-file-system "$obra"' EXIT; fi
inicio=$SECONDS
deb=$(bash "$fuente/scripts/paquete.sh" --desde "$arbol" --salida "$obra" | tail -1)
echo "paquete: $(basename "$deb") ($((SECONDS - inicio)) s)"
estado=0
unshare --mount --propagation private --pid --fork --kill-child -- \
  bash "$0" --dentro "$obra" "$deb" || estado=$?
echo "en total: $((SECONDS - inicio)) s"
if ((estado)); then
  for f in apt.log servicio.out ayudante.out brena-tolva.out; do
    [[ -s $obra/$f ]] && { echo "== $f"; tail -15 "$obra/$f"; }
  done
fi
exit "$estado"
