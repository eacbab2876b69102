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

echo
echo "== queries on the imported sample (tvr skiv)"
d=http://example.org/demo
q() { echo "-- tvr skiv $graph $*"; "$tvr" skiv "$graph" "$@"; echo "skiv exit status: $?"; }
q "SELECT ?p ?o WHERE { <$d/person/0> ?p ?o } LIMIT 5"
q "SELECT ?n ?l WHERE { ?x <$d/member> ?d . ?d <http://www.w3.org/2000/01/rdf-schema#label> ?l . ?x <http://xmlns.com/foaf/0.1/name> ?n } LIMIT 4"
q "SELECT ?d skiv:sum(1) skiv:sum(?a) WHERE { ?x <$d/member> ?d . ?x <$d/age> ?a FILTER (?a > 60) } GROUP BY ?d"
q "SELECT ?x ?b WHERE { ?x <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <$d/Person> OPTIONAL { ?x <$d/born> ?b } } LIMIT 4"
q --count "SELECT ?x WHERE { ?x <http://xmlns.com/foaf/0.1/knows> ?y }"
q --count --range-optimize "SELECT ?x WHERE { ?x <$d/height> ?h FILTER (?h > 1.8 && ?h <= 1.9) }"

echo "-- the graph store is $graph (files in $work)"
ls -l "$work"
echo "(remove them with: $tvr drop $graph; rm -r $work)"
