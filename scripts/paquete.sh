#!/usr/bin/env bash
# Makes the Debian package brena-tolva_<version>_<arch>.deb with dpkg-deb alone.
#   scripts/paquete.sh [--desde CARPETA] [--salida CARPETA]
# Without --desde it configures and builds a release tree in build-paquete first (Debian's own
# compiler flags, warnings as errors; TRABAJOS=N limits the build's jobs). With --desde it
# packages a tree already built there. The package goes to --salida (default: the tree's
# folder) and its path is the last line printed.
set -euo pipefail
cd "$(dirname "$0")/.."
fuente=$PWD
umask 022

arbol=
salida=
while (($#)); do
  case $1 in
    --desde) arbol=$2; shift 2 ;;
    --salida) salida=$2; shift 2 ;;
    *) echo "uso: $0 [--desde CARPETA] [--salida CARPETA]" >&2; exit 2 ;;
  esac
done

# The programs the package ships and what builds their installed files.
objetivos=(brena-tolva tolva_servicio tolva-ayudante tolva_iconos)

if [[ -z $arbol ]]; then
  arbol=$fuente/build-paquete
  # Debian builds at -O2 with its hardening flags; GCC 12 at -O3 also warns falsely about
  # overlapping copies inside libstdc++'s strings.
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  CFLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  CXXFLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S "$fuente" -B "$arbol" -G Ninja -DTOLVA_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG >/dev/null
  cmake --build "$arbol" -j"${TRABAJOS:-$(nproc)}" --target "${objetivos[@]}"
fi
arbol=$(realpath "$arbol")
salida=$(realpath -m "${salida:-$arbol}")

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$arbol/CMakeCache.txt")
arquitectura=$(dpkg --print-architecture)
mantenedor=${MANTENEDOR:-"Brena Tolva <paquetes@tesvar.com>"}

# The staging root sits where dpkg-shlibdeps expects a package's files: debian/<package>.
obra=$arbol/paquete-obra
raiz=$obra/debian/brena-tolva
rm -rf "$obra"
mkdir -p "$raiz"
DESTDIR=$raiz cmake --install "$arbol" --prefix /usr --strip >/dev/null

# Nothing of the build tree may stay in what is installed.
if grep -rl --binary-files=binary -F "$arbol" "$raiz" >/dev/null; then
  echo "rutas del árbol de compilación en lo instalado:" >&2
  grep -rl -F "$arbol" "$raiz" >&2
  exit 1
fi

# The libraries the programs load, as the packages that hold them; the two libraries of our
# own are found beside the programs (RUNPATH) and belong to this package.
mkdir -p "$raiz/DEBIAN"
elfs=()
while IFS= read -r -d '' f; do
  if [[ $(head -c4 "$obra/$f" | od -An -c | tr -d ' ') == 177ELF ]]; then elfs+=("$f"); fi
done < <(cd "$obra" && find debian/brena-tolva -type f -print0)
printf 'Source: brena-tolva\n\nPackage: brena-tolva\nArchitecture: any\n' >"$obra/debian/control"
# Our two libraries have no soname version, which dpkg-shlibdeps mentions for each use.
(cd "$obra" && dpkg-shlibdeps -O "${elfs[@]}") >"$obra/shlibs" \
  2> >(grep -v "extract name and version from library name" >&2)
depende=$(sed -n 's/^shlibs:Depends=//p' "$obra/shlibs")
# What the programs start or load by name, which no linker sees: WebKit's H.264 decoder
# (without it every decode fails), pkexec for the relaunch as administrator, xdg-open.
depende="$depende, gstreamer1.0-libav, pkexec, xdg-utils"

tamano=$(du -sk --apparent-size --exclude=DEBIAN "$raiz" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arquitectura|" -e "s|@TAMANO@|$tamano|" \
    -e "s|@DEPENDS@|$depende|" -e "s|@MANTENEDOR@|$mantenedor|" \
    "$fuente/paquete/control.in" >"$raiz/DEBIAN/control"
install -m 0755 "$fuente/paquete/postinst" "$fuente/paquete/prerm" "$fuente/paquete/postrm" "$raiz/DEBIAN/"
(cd "$raiz" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$raiz/DEBIAN/md5sums"

mkdir -p "$salida"
deb=$salida/brena-tolva_${version}_${arquitectura}.deb
dpkg-deb --root-owner-group -Zxz --build "$raiz" "$deb" >/dev/null
rm -rf "$obra"
echo "$deb"
