#!/usr/bin/env bash
# install_test.sh BUILD_DIR WORK_DIR [CFLAGS]: installs the built kit into a
# fresh prefix and builds a C program against it twice, through pkg-config
# and through find_package, and runs both.
set -euo pipefail
build=$1 work=$2 cflags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
for t in cmake pkg-config cc readelf; do
  command -v "$t" >/dev/null || { echo "$t is missing" >&2; exit 1; }
done
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(cd "$prefix" && dirname "$(find . -name 'libsegvault.so' | head -1)")
libdir=$prefix/${libdir#./}
for lib in basekit esparse segvault boxfile sysglue; do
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
for lib in basekit sysglue; do
  readelf -d "$libdir/lib$lib.so" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || { echo "lib$lib has no \$ORIGIN run path" >&2; exit 1; }
done
[ -f "$libdir/cmake/orvex/orvexConfig.cmake" ] || { echo "missing orvexConfig.cmake" >&2; exit 1; }
if grep -rl "$(cd "$here/../.." && pwd)" "$libdir/pkgconfig" "$libdir/cmake" >/dev/null; then
  echo "the package files point into the source tree" >&2
  exit 1
fi

# 1. pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
mods="orvex-segvault orvex-boxfile orvex-esparse orvex-basekit orvex-sysglue"
version=$(sed -n 's/^project(orvex VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
[ "$(pkg-config --modversion orvex-segvault)" = "$version" ] || { echo "pkg-config version differs" >&2; exit 1; }
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Werror $cflags "$here/consumer/main.c" $(pkg-config --cflags --libs $mods) \
  -o "$work/consumer_pc"
LD_LIBRARY_PATH=$libdir "$work/consumer_pc" "$work/pc.mp4"

# 2. find_package
cmake -S "$here/consumer" -B "$work/consumer_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" >/dev/null
cmake --build "$work/consumer_build" >/dev/null
"$work/consumer_build/consumer" "$work/cmake.mp4"

# A library that is not there is named in the error.
if out=$(cmake -S "$here/consumer/bad_component" -B "$work/bad_build" -DCMAKE_PREFIX_PATH="$prefix" 2>&1); then
  echo "find_package accepted a missing component" >&2
  exit 1
fi
grep -q "no library 'nosuchlib'" <<<"$out" || { echo "$out" >&2; exit 1; }
echo "ok: installed into $prefix"
