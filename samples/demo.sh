#!/usr/bin/env bash
# The demo: what the system can do today, on bundled samples.
set -uo pipefail
dir=${1:-build}
tvr="$dir/tvr"
echo "== tvr without a command prints its usage"
"$tvr" || true

echo
echo "== a store's life: format, write through the library, check, inspect"
# Stop here when no temporary folder can be made: an empty $work would put
# the store at /demo.db.
work=$(mktemp -d "${TMPDIR:-/tmp}/tvr-demo.XXXXXX") && [ -d "$work" ] || {
  echo "** cannot create a temporary folder under ${TMPDIR:-/tmp}" >&2
  exit 1
}
store="$work/demo.db"
echo "-- tvr format $store 32Mi"
"$tvr" format "$store" 32Mi
echo "-- store_example $store (a B-tree of 1000 rows and a dictionary of 5 terms)"
"$dir/store_example" "$store"
echo "-- tvr check $store"
"$tvr" check "$store"
echo "check exit status: $?"
echo "-- tvr debug $store -c ls -c usage"
"$tvr" debug "$store" -c ls -c usage

echo
echo "== the main road: import N-Triples into a new store, check it, check the store"
sample="$(dirname "$0")/sample.nt"
graph="$work/sample.db"
echo "-- tvr import $graph $sample"
"$tvr" import "$graph" "$sample"
echo "import exit status: $?"
echo "-- tvr import $graph --check $sample"
"$tvr" import "$graph" --check "$sample"
echo "check exit status: $?"
echo "-- tvr check $graph"
"$tvr" check "$graph"
echo "store check exit status: $?"
echo "-- the graph store is $graph (files in $work)"
ls -l "$work"
echo "(remove them with: $tvr drop $graph; rm -r $work)"
