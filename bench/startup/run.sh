#!/bin/sh
# bench/startup/run.sh [kiv] [rounds]: start-up of `kiv -e ""` and `kivc -v`
# against an empty C program built here with the same compiler's defaults.
set -e
here=$(cd "$(dirname "$0")" && pwd)
kiv=$(cd "$(dirname "${1:-build/kiv}")" && pwd)/$(basename "${1:-build/kiv}")
kivc=$(dirname "$kiv")/kivc
rounds=${2:-1000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cc=${CC:-cc}
$cc -O2 -o "$tmp/spawn" "$here/spawn.c"
$cc -o "$tmp/empty" "$here/empty.c"
"$tmp/spawn" "$rounds" -- "$tmp/empty" -- "$kiv" -e "" -- "$kivc" -v
