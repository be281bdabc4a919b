#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, then builds and runs a small
# host against it twice: through find_package(Kiv) and through pkg-config,
# and the same for the C++ embedding example of kiv.hpp (examples/embed).
# With dlopen (DLOPEN=ON) the native examples are built against the installed
# package alone and loaded by both hosts and by the installed kiv; with
# SHARED=ON the hosts and kiv must use libkiv.so.
set -euo pipefail
build=$1
dlopen=${2:-OFF}
shared=${3:-OFF}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*"; exit 1; }
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -x "$tmp/prefix/bin/kiv" && test -x "$tmp/prefix/bin/kivc"
cfg=$(cd "$tmp/prefix" && find . -path '*/cmake/Kiv/KivConfig.cmake')
[ -n "$cfg" ] || fail "no CMake package"
libdir=${cfg#./}
libdir=${libdir%/cmake/Kiv/KivConfig.cmake}
# the module folders are made only for the prefix the default paths name
test ! -e "$tmp/prefix/share/kiv/5.2" || fail "share/kiv/5.2 made outside /usr/local"
DESTDIR="$tmp/dest" cmake --install "$build" --prefix /usr/local >/dev/null
test -d "$tmp/dest/usr/local/share/kiv/5.2" && test -d "$tmp/dest/usr/local/lib/kiv/5.2" ||
  fail "no module folders under /usr/local"

hello=$(printf 'hello from an embedded Kiv\t42')
cmake -S "$here" -B "$tmp/host" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/host" >/dev/null
hosts=("$tmp/host/host")
if command -v pkg-config >/dev/null; then
  flags=$(PKG_CONFIG_PATH="$tmp/prefix/$libdir/pkgconfig" pkg-config --cflags --libs kiv)
  c++ -std=c++17 "$here/host.cpp" $flags -Wl,-rpath,"$tmp/prefix/$libdir" -o "$tmp/h2"
  hosts+=("$tmp/h2")
fi
for h in "${hosts[@]}"; do
  out=$("$h")
  [ "$out" = "$hello" ] || fail "$h printed: $out"
  if [ "$shared" = ON ]; then
    readelf -d "$h" | grep -q 'NEEDED.*libkiv\.so\.5\.2' || fail "$h does not use libkiv.so.5.2"
  fi
done
if [ "$shared" = ON ]; then
  readelf -d "$tmp/prefix/bin/kiv" | grep -q 'NEEDED.*libkiv\.so\.5\.2' || fail "kiv does not use libkiv.so"
  readelf -d "$tmp/prefix/$libdir/libkiv.so" | grep -q 'SONAME.*libkiv\.so\.5\.2' || fail "soname"
fi

if [ "$dlopen" = ON ]; then
  cmake -S "$src/examples/native" -B "$tmp/mods" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
  cmake --build "$tmp/mods" >/dev/null
  if command -v pkg-config >/dev/null; then # the same by hand, as the README says
    mkdir "$tmp/mods/byhand"
    cc -shared -fPIC $(PKG_CONFIG_PATH="$tmp/prefix/$libdir/pkgconfig" pkg-config --cflags kiv) \
      -o "$tmp/mods/byhand/vec.so" "$src/examples/native/vec.c"
    out=$("$tmp/prefix/bin/kiv" -e "package.cpath = '$tmp/mods/byhand/?.so' print(require('vec').new(5))")
    [ "$out" = "vec(5)" ] || fail "a module built by hand printed: $out"
  fi
  for m in vec ring; do
    readelf -d "$tmp/mods/$m.so" | grep -q 'NEEDED.*libkiv' && fail "$m.so links a copy of Kiv"
  done
  chunk="package.cpath = '$tmp/mods/?.so'
         local vec, ring = require 'vec', require 'ring'
         print(vec.new(1, 2) + vec.new(3, 4), ring.new(2):push(1):push(5):mean())"
  for h in "${hosts[@]}" "$tmp/prefix/bin/kiv"; do
    if [ "$h" = "$tmp/prefix/bin/kiv" ]; then out=$("$h" -e "$chunk"); else out=$("$h" "$chunk"); fi
    [ "$out" = "$(printf 'vec(4, 6)\t3')" ] || fail "$h with native modules printed: $out"
  done
fi
# the C++ example of kiv.hpp, through find_package(Kiv) and pkg-config
test -f "$tmp/prefix/include/kiv.hpp" || fail "kiv.hpp is not installed"
embed_out=$(printf 'ada: 225\ndeposit must be positive')
cmake -S "$src/examples/embed" -B "$tmp/embed" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/embed" >/dev/null
embeds=("$tmp/embed/embed")
if command -v pkg-config >/dev/null; then
  c++ -std=c++17 "$src/examples/embed/main.cpp" $flags -Wl,-rpath,"$tmp/prefix/$libdir" -o "$tmp/e2"
  embeds+=("$tmp/e2")
fi
for e in "${embeds[@]}"; do
  out=$("$e")
  [ "$out" = "$embed_out" ] || fail "$e printed: $out"
done
echo "install ok"
