#!/usr/bin/env bash
# Runs every benchmark pair (NAME.kiv beside NAME.py) several times,
# interleaving the two programs, and prints a Markdown table of median wall
# times and the ratio Python/Kiv. Figures are for comparison within one run.
#   bench/run.sh [path-to-kiv] [runs] [name...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
kiv=$(realpath "${1:-$here/../build/kiv}")
runs=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
py=$(python3 -c 'import sys; print(sys.executable)')
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$here"/*.kiv; do names+=("$(basename "$f" .kiv)"); done
fi
now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
echo "| benchmark | kiv (s) | python3 (s) | python3/kiv |"
echo "|---|---:|---:|---:|"
for n in "${names[@]}"; do
  [ -f "$here/$n.py" ] || continue
  tk=(); tp=()
  for ((r = 0; r < runs; r++)); do
    s=$(now); (cd "$here" && "$kiv" "$n.kiv" >/dev/null); e=$(now); tk+=("$(echo "$e - $s" | bc)")
    s=$(now); (cd "$here" && "$py" "$n.py" >/dev/null); e=$(now); tp+=("$(echo "$e - $s" | bc)")
  done
  mk=$(printf '%s\n' "${tk[@]}" | median); mp=$(printf '%s\n' "${tp[@]}" | median)
  printf '| %s | %.3f | %.3f | %.2f |\n' "$n" "$mk" "$mp" "$(echo "$mp / $mk" | bc -l)"
done
