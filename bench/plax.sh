#!/usr/bin/env bash
# The plax benchmark: each data set converted to plax and the plax imported
# into a new store, beside "tvr import" of the N-Triples in the same run.
# Wall time per command, end to end (process start, final commit).
#
# Prints per file: the triples, tvr import triples/s, plax_converter
# triples/s, plax_importer triples/s, plax bytes per triple, and how many
# times faster the plax import is than the N-Triples import (goal: 2).
#
#   bench/plax.sh [build-dir] [file...]     (default: lubm10 lubm50)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
tvr="$dir/tvr"
data=../shared/data
files=("$@")
[ ${#files[@]} -eq 0 ] && files=("$data/lubm10.nt.gz" "$data/lubm50.nt.gz")
[ -x "$tvr" ] || { echo "** no $tvr: build first (./build.sh build)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tvr-bench-plax.XXXXXX") && [ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

printf "%-16s %10s %12s %12s %12s %8s %8s\n" file triples "import/s" "convert/s" "plax-imp/s" "B/triple" speedup
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "-- $f absent, skipped"; continue; }
  name=$(basename "$f")
  rm -rf "${work:?}"/*
  t0=$(now); "$tvr" import "$work/n.db" "$f" >"$work/import.out" 2>"$work/import.err"; t1=$(now)
  "$tvr" plax_converter "$work/f.plax" "$f" >"$work/convert.out" 2>"$work/convert.err"; t2=$(now)
  rm -rf "$work"/n.db*
  "$tvr" plax_importer "$work/p.db" "$work/f.plax" >"$work/plax.out" 2>"$work/plax.err"; t3=$(now)
  n=$(grep -oE '~[0-9]+' "$work/plax.err" | tr -d '~' | tail -1)
  bytes=$(stat -c %s "$work/f.plax")
  awk -v f="$name" -v n="$n" -v b="$bytes" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" 'BEGIN {
    i = t1 - t0; c = t2 - t1; p = t3 - t2;
    printf "%-16s %10d %12.0f %12.0f %12.0f %8.1f %8.2f\n", f, n, n / i, n / c, n / p, b / n, i / p }'
  grep -E '^(Start drain|Commit|Dico|Adder) ' "$work/plax.err" | sed 's/^/   /'
done
