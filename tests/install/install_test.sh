#!/usr/bin/env bash
# install_test.sh BUILD_DIR WORK_DIR [CFLAGS]: installs the built kit into a
# fresh prefix and builds a C program against it twice, through pkg-config
# and through find_package; runs both, the installed tools, the recording
# system's programs and the README's file device example in a clean
# environment (no LD_LIBRARY_PATH), and checks that every library they load
# resolves inside the prefix.
set -euo pipefail
build=$1 work=$2 cflags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
for t in cmake pkg-config cc readelf ldd; do
  command -v "$t" >/dev/null || { echo "$t is missing" >&2; exit 1; }
done
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
version_expected=$(sed -n 's/^project(orvex VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(cd "$prefix" && dirname "$(find . -name 'libsegvault.so' | head -1)")
libdir=$prefix/${libdir#./}
for lib in basekit esparse segvault filedev boxfile sysglue kindreg postbus; do
  so=$libdir/lib$lib.so
  [ -L "$so" ] || { echo "missing $so" >&2; exit 1; }
  soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ "$soname" =~ ^lib$lib\.so\.[0-9]+$ ]] || { echo "lib$lib has SONAME '$soname'" >&2; exit 1; }
  [ -e "$libdir/$soname" ] || { echo "no $soname link" >&2; exit 1; }
  [ -f "$prefix/include/orvex/$lib.h" ] || { echo "missing include/orvex/$lib.h" >&2; exit 1; }
  [ -f "$libdir/pkgconfig/orvex-$lib.pc" ] || { echo "missing orvex-$lib.pc" >&2; exit 1; }
done
# The internal named-object library both sysglue and basekit load: its
# SONAME file only, found through their $ORIGIN run path.
[ -e "$libdir/liborvex_namedobj.so.0" ] || { echo "missing liborvex_namedobj.so.0" >&2; exit 1; }
[ ! -e "$libdir/liborvex_namedobj.so" ] || { echo "liborvex_namedobj.so is internal, no link" >&2; exit 1; }
for lib in basekit sysglue esparse segvault filedev boxfile kindreg postbus; do
  readelf -d "$libdir/lib$lib.so" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || { echo "lib$lib has no \$ORIGIN run path" >&2; exit 1; }
done

# Every orvex library a program loads comes from the prefix, none is missing.
check_ldd() {
  local out
  out=$(env -i PATH=/usr/bin:/bin ldd "$1")
  if grep -q "not found" <<<"$out"; then echo "$1: $out" >&2; exit 1; fi
  local bad
  local name arrow path rest real
  while read -r name arrow path rest; do
    [[ "$name" =~ ^lib(basekit|sysglue|esparse|segvault|filedev|boxfile|postbus|kindreg|orvex_namedobj)\.so ]] || continue
    real=$(realpath "$path")
    [ "$(dirname "$real")" = "$(realpath "$libdir")" ] || { echo "$1 loads $name from $path" >&2; exit 1; }
  done <<<"$out"
}
clean() { env -i PATH=/usr/bin:/bin HOME="$work" "$@"; }

# The installed tool runs as installed.
tool=$prefix/bin/orvex-store
check_ldd "$tool"
clean "$tool" --version | grep -qx "orvex-store $version_expected" || { echo "orvex-store --version" >&2; exit 1; }
clean "$tool" format "$work/tool.img" --size 8M >/dev/null
clean "$tool" info "$work/tool.img" >/dev/null
# Its manual page, made from --help at build time, says what --help says.
man1=$prefix/share/man/man1/orvex-store.1
[ -s "$man1" ] || { echo "missing $man1" >&2; exit 1; }
for want in '^\.TH ORVEX-STORE "1"' 'orvex-store' 'Exit status' "$version_expected"; do
  grep -q -- "$want" "$man1" || { echo "$man1 lacks '$want'" >&2; exit 1; }
done
# The tools' pages: a synopsis line and a description per command, examples.
for page in "$man1" "$prefix/share/man/man1/orvex-bus.1"; do
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
  for section in SYNOPSIS DESCRIPTION EXAMPLES; do
    grep -q "^$section" <<<"$text" || { echo "$page has no $section" >&2; exit 1; }
  done
done
store_page=$(MANWIDTH=200 man -l "$man1" 2>/dev/null)
for cmd in format info clusters segments check dump import export; do
  [ "$(grep -c "orvex-store \(\[[^]]*\] \)\?$cmd " <<<"$store_page")" -ge 2 ] ||
    { echo "$man1 lacks a synopsis and an entry for $cmd" >&2; exit 1; }
done
# The bus tool: as installed, a key without a bus is refused with 3.
bus_tool=$prefix/bin/orvex-bus
check_ldd "$bus_tool"
clean "$bus_tool" --version | grep -qx "orvex-bus $version_expected" || { echo "orvex-bus --version" >&2; exit 1; }
st=0
clean "$bus_tool" query "orvex_install_$$" 2>/dev/null || st=$?
[ "$st" = 3 ] || { echo "orvex-bus query of no bus ended with $st" >&2; exit 1; }
grep -q '^\.TH ORVEX-BUS "1"' "$prefix/share/man/man1/orvex-bus.1" || { echo "no orvex-bus.1" >&2; exit 1; }
# The recording system's programs: installed with their pages, and run as
# installed (capture's default streams come from the prefix).
for prog in orvex-recorder orvex-capture orvex-ctl orvex-trace orvex-web; do
  check_ldd "$prefix/bin/$prog"
  clean "$prefix/bin/$prog" --version | grep -qx "$prog $version_expected" || { echo "$prog --version" >&2; exit 1; }
  page=$prefix/share/man/man1/$prog.1
  up=$(tr '[:lower:]' '[:upper:]' <<<"$prog")
  grep -q "^\.TH $up \"1\"" "$page" && grep -q 'Exit status' "$page" || { echo "no proper $page" >&2; exit 1; }
done
# The service units beside them, naming the programs and the configuration
# under the prefix given to cmake --install; each program takes its
# installed example configuration.
for u in orvex-recorder.service orvex-capture@.service; do
  grep -q '^Type=notify$' "$prefix/lib/systemd/system/$u" || { echo "no unit $u" >&2; exit 1; }
  grep -q "^ExecStart=$prefix/bin/orvex-[a-z]* --config $prefix/etc/orvex/" "$prefix/lib/systemd/system/$u" ||
    { echo "$u does not start the prefix's program with its configuration" >&2; exit 1; }
done
for prog in orvex-recorder orvex-capture; do
  env -i PATH=/usr/bin:/bin "$prefix/bin/$prog" --config "$prefix/share/orvex/$prog.toml.example" --version >/dev/null ||
    { echo "$prog refuses the installed example configuration" >&2; exit 1; }
done
key="orvex_install_rec_$$"
env -i PATH=/usr/bin:/bin HOME="$work" "$prefix/bin/orvex-recorder" --bus "$key" --store "$work/rec.img" --size 4M \
  2>"$work/rec.log" &
rec=$!
trap 'kill "$rec" 2>/dev/null || true' EXIT
clean "$prefix/bin/orvex-capture" --bus "$key" --speed 0 --wait 20 2>"$work/cap.log" ||
  { cat "$work/cap.log" "$work/rec.log" >&2; exit 1; }
grep -q '125 video and 217 audio acknowledged' "$work/cap.log" || { cat "$work/cap.log" >&2; exit 1; }
clean "$prefix/bin/orvex-ctl" --bus "$key" --timeout 20000 status | grep -q 'next frame 217' ||
  { echo "orvex-ctl status as installed" >&2; exit 1; }
kill -TERM "$rec"
wait "$rec" || { echo "the installed recorder ended with $?" >&2; cat "$work/rec.log" >&2; exit 1; }
trap - EXIT
if ls /dev/shm | grep -q "$key"; then echo "the installed programs left $key in /dev/shm" >&2; exit 1; fi
[ -f "$libdir/cmake/orvex/orvexConfig.cmake" ] || { echo "missing orvexConfig.cmake" >&2; exit 1; }
if grep -rl "$(cd "$here/../.." && pwd)" "$libdir/pkgconfig" "$libdir/cmake" >/dev/null; then
  echo "the package files point into the source tree" >&2
  exit 1
fi

# 1. pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
mods="orvex-segvault orvex-boxfile orvex-esparse orvex-basekit orvex-sysglue orvex-filedev orvex-kindreg orvex-postbus"
version=$version_expected
for m in $mods; do
  [ "$(pkg-config --modversion "$m")" = "$version" ] || { echo "$m: pkg-config version differs" >&2; exit 1; }
done
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Werror $cflags "$here/consumer/main.c" $(pkg-config --cflags --libs $mods) \
  -o "$work/consumer_pc"
check_ldd "$work/consumer_pc"
clean "$work/consumer_pc" "$work/pc.mp4" | grep -qx "version $version" || { echo "consumer_pc failed" >&2; exit 1; }

# The README's file device example against the installed kit.
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Werror $cflags "$here/../../examples/snippets/filedev_image.c" \
  $(pkg-config --cflags --libs orvex-filedev) -o "$work/filedev_image"
check_ldd "$work/filedev_image"
clean "$work/filedev_image" "$work/snippet.img" >/dev/null

# 2. find_package
cmake -S "$here/consumer" -B "$work/consumer_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" >/dev/null
cmake --build "$work/consumer_build" >/dev/null
check_ldd "$work/consumer_build/consumer"
clean "$work/consumer_build/consumer" "$work/cmake.mp4" >/dev/null

# A library that is not there is named in the error.
if out=$(cmake -S "$here/consumer/bad_component" -B "$work/bad_build" -DCMAKE_PREFIX_PATH="$prefix" 2>&1); then
  echo "find_package accepted a missing component" >&2
  exit 1
fi
grep -q "no library 'nosuchlib'" <<<"$out" || { echo "$out" >&2; exit 1; }
echo "ok: installed into $prefix"
