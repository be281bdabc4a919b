#!/usr/bin/env bash
# Renders each man page given and fails on any warning of the formatter.
# Uses man -l when it is there, else groff, else mandoc; without any of
# them the test is skipped (status 77).
set -uo pipefail
if command -v man >/dev/null; then
  render() { MANWIDTH=80 man --warnings -E UTF-8 -l "$1"; }
elif command -v groff >/dev/null; then
  render() { groff -man -Tutf8 -ww "$1"; }
elif command -v mandoc >/dev/null; then
  render() { mandoc -T lint -W warning "$1"; }
else
  echo "no man page formatter: skipped"
  exit 77
fi
status=0
for page in "$@"; do
  out=$(mktemp)
  err=$(render "$page" 2>&1 >"$out")
  if [ -n "$err" ] || ! grep -q "NAME" "$out"; then
    echo "FAIL $page"
    echo "$err"
    status=1
  else
    echo "ok   $page"
  fi
  rm -f "$out"
done
exit $status
