#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, then builds and runs a small
# host against it twice: through find_package(Kiv) and through pkg-config.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -x "$tmp/prefix/bin/kiv" && test -x "$tmp/prefix/bin/kivc"
cmake -S "$here" -B "$tmp/host" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/host" >/dev/null
out=$("$tmp/host/host")
[ "$out" = "$(printf 'hello from an embedded Kiv\t42')" ] || { echo "find_package host printed: $out"; exit 1; }
if command -v pkg-config >/dev/null; then
  flags=$(PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --cflags --libs kiv)
  c++ -std=c++17 "$here/host.cpp" $flags -o "$tmp/h2"
  out=$("$tmp/h2")
  [ "$out" = "$(printf 'hello from an embedded Kiv\t42')" ] || { echo "pkg-config host printed: $out"; exit 1; }
fi
echo "install ok"
