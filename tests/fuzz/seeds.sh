#!/usr/bin/env bash
# Builds raw seed inputs for the fuzz targets from the test scripts, the
# examples and their compiled chunks, into OUT/<target>/. The committed
# corpora in corpus/ are these seeds (plus what long runs found) minimised
# with libFuzzer's -merge=1; see README.md.
# usage: seeds.sh KIVC OUT
set -euo pipefail
kivc=$1
out=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out/parser" "$out/undump" "$out/run" "$out/strlib"
n=0
for f in "$root"/tests/scripts/*/*.kiv "$root"/examples/*.kiv "$root"/bench/*.kiv; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  cp "$f" "$out/parser/$n.kiv"
  case "$f" in */bench/*) ;; *) cp "$f" "$out/run/$n.kiv" ;; esac # benchmarks run too long
  # the binary seeds lack their escape byte: the target puts it in front
  for strip in "" -s; do
    if "$kivc" $strip -o "$out/undump/$n$strip.out" "$f" 2>/dev/null; then
      tail -c +2 "$out/undump/$n$strip.out" >"$out/undump/$n$strip"
    fi
    rm -f "$out/undump/$n$strip.out"
  done
done
# the string functions: a hand-written list
python3 "$root/tests/fuzz/strlib_seeds.py" "$out/strlib"
