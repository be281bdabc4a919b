#!/usr/bin/env bash
# Runs every benchmark pair (NAME.kiv beside NAME.py) several times,
# interleaving the two programs, and prints a Markdown table of the median
# wall times, the ratio Python/Kiv and the peak resident memory of each
# side, then the geometric means over the classic programs. Figures are for
# comparison within one run.
#   bench/run.sh [path-to-kiv] [runs] [name...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
kiv=$(realpath "${1:-$here/../build/kiv}")
runs=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
py=$(python3 -c 'import sys; print(sys.executable)')
classic=(DeltaBlue Richards Json CD Havlak Bounce List Mandelbrot NBody Permute Queens Sieve Storage Towers)
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=("${classic[@]}")
  for f in "$here"/*.kiv; do
    n=$(basename "$f" .kiv)
    [[ " ${classic[*]} " == *" $n "* ]] || names+=("$n")
  done
fi

# measure FILE PROGRAM...: runs PROGRAM in bench/ and prints its wall time
# in seconds and its peak resident memory in kilobytes.
now() { date +%s.%N; }
if [ -x /usr/bin/time ]; then
  memory="/usr/bin/time"
  measure() {
    local s e
    s=$(now)
    (cd "$here" && /usr/bin/time -o "$1" -f %M "${@:2}" >/dev/null) || return
    e=$(now)
    echo "$s $e $(tail -n 1 "$1")" | awk '{printf "%.6f %d\n", $2 - $1, $3}'
  }
else
  # The child starts as a copy of the wrapper, so a reading never falls
  # below the wrapper's own size.
  memory="getrusage (at least $("$py" "$here/lib/measure.py" true | awk '{print $2}') KB)"
  measure() { (cd "$here" && "$py" "$here/lib/measure.py" "${@:2}"); }
fi
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
echo "| benchmark | kiv (s) | python3 (s) | python3/kiv | kiv (MB) | python3 (MB) | kiv/python3 memory |"
echo "|---|---:|---:|---:|---:|---:|---:|"
geo=()
for n in "${names[@]}"; do
  [ -f "$here/$n.py" ] || continue
  tk=(); tp=(); mk=(); mp=()
  for ((r = 0; r < runs; r++)); do
    out=$(measure "$tmp" "$kiv" "$n.kiv") || { echo "run.sh: $n.kiv failed" >&2; exit 1; }
    read -r t m <<< "$out"; tk+=("$t"); mk+=("$m")
    out=$(measure "$tmp" "$py" "$n.py") || { echo "run.sh: $n.py failed" >&2; exit 1; }
    read -r t m <<< "$out"; tp+=("$t"); mp+=("$m")
  done
  k=$(printf '%s\n' "${tk[@]}" | median); p=$(printf '%s\n' "${tp[@]}" | median)
  km=$(printf '%s\n' "${mk[@]}" | median); pm=$(printf '%s\n' "${mp[@]}" | median)
  echo "$n $k $p $km $pm" |
    awk '{printf "| %s | %.3f | %.3f | %.2f | %.1f | %.1f | %.2f |\n", $1, $2, $3, $3 / $2, $4 / 1024, $5 / 1024, $4 / $5}'
  [[ " ${classic[*]} " == *" $n "* ]] && geo+=("$k $p $km $pm")
done
if [ ${#geo[@]} -gt 0 ]; then
  echo
  printf '%s\n' "${geo[@]}" | awk -v mem="$memory" '
    { t += log($1 / $2); m += log($3 / $4) }
    END {
      printf "Geometric mean over %d classic programs: kiv takes %.2fx the time of python3", NR, exp(t / NR)
      printf " (python3/kiv %.2f) and %.2fx its peak memory (by %s).\n", exp(-t / NR), exp(m / NR), mem
    }'
fi
