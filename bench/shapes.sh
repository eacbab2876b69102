#!/usr/bin/env bash
# The shapes benchmark: data shaped like real sets beside lubm10, in one run.
# Sets made by bench/gen_shapes.py (deterministic):
#   zipf      2,000,000 triples, predicates by a Zipf law over 50,000
#   types5k   5,000 triples, each with its own datatype
#   preds100  200,000 triples over 100 predicates      } the same triples'
#   preds20k  200,000 triples over 20,000 predicates   } cost by predicates
#   types20k  20,000 datatypes, one triple each (all stored)
#   types70k  70,000 datatypes (past the registry's bound: refused, exit 2)
# Each set is imported into a new store; printed per set: the import's exit
# status, triples stored and refused, triples/s (the import's own clock),
# wall seconds, peak RSS, store bytes per triple (allocated chunks times the
# chunk size) and the subject lookup "SELECT ?p ?o WHERE { <S> ?p ?o }"
# through `tvr skiv`, process start included, for the first subject of the
# file. Run by hand, not by CI.
#
#   bench/shapes.sh [build-dir] [set...]   (default: every set above and lubm10)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
tvr="$dir/tvr"
data=${TVR_SHARED_DATA_DIR:-../shared/data}
sets=("$@")
[ ${#sets[@]} -eq 0 ] && sets=(lubm10 zipf types5k preds100 preds20k types20k types70k)
[ -x "$tvr" ] || { echo "** no $tvr: build first (./build.sh build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "** needs /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tvr-bench-shapes.XXXXXX") && [ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT
gen="python3 bench/gen_shapes.py"

# The input file of a set (generated into the work folder).
input() {
  case $1 in
    lubm10) echo "$data/lubm10.nt.gz" ;;
    zipf) $gen zipf "$work/$1.nt" 2000000 50000 && echo "$work/$1.nt" ;;
    types5k) $gen types "$work/$1.nt" 5000 && echo "$work/$1.nt" ;;
    types20k) $gen types "$work/$1.nt" 20000 && echo "$work/$1.nt" ;;
    types70k) $gen types "$work/$1.nt" 70000 && echo "$work/$1.nt" ;;
    preds100) $gen preds "$work/$1.nt" 200000 100 && echo "$work/$1.nt" ;;
    preds20k) $gen preds "$work/$1.nt" 200000 20000 && echo "$work/$1.nt" ;;
    *) echo "** unknown set $1" >&2; return 1 ;;
  esac
}

first_subject() {
  case $1 in
    *.gz) zcat "$1" | grep -m1 -v '^#' | cut -d' ' -f1 ;;
    *) grep -m1 -v '^#' "$1" | cut -d' ' -f1 ;;
  esac
}

printf "%-9s %4s %9s %8s %10s %7s %9s %11s %9s %6s\n" set exit stored refused "triples/s" wall "peak RSS" bytes/triple lookup rows
for s in "${sets[@]}"; do
  f=$(input "$s") || continue
  [ -f "$f" ] || { echo "-- $f absent, skipped"; continue; }
  rm -f "$work"/s.db*
  set +e
  /usr/bin/time -f "%e %M" -o "$work/time" "$tvr" import "$work/s.db" "$f" >"$work/out" 2>"$work/err"
  status=$?
  set -e
  read -r wall rss_kib < <(tail -1 "$work/time")
  n=$(grep -oE '^[0-9]+ triples inserted' "$work/out" | grep -oE '^[0-9]+' || echo 0)
  refused=$(grep -oE '^[0-9]+ triples refused' "$work/out" | grep -oE '^[0-9]+' || echo 0)
  e=$(grep -oE 'import took [0-9.e+-]+s' "$work/out" | grep -oE '[0-9.e+-]+' | head -1 || echo 0)
  ph=$("$tvr" debug "$work/s.db" -c ph 2>&1 || true)
  chunks=$(grep -oE 'allocated_chunks:[0-9]+' <<<"$ph" | grep -oE '[0-9]+$' || echo 0)
  csize=$(grep -oE 'chunk_size:[0-9]+' <<<"$ph" | grep -oE '[0-9]+$' || echo 0)
  subject=$(first_subject "$f" || true)  # zcat stops early on purpose
  t0=$(date +%s%N)
  rows=$("$tvr" skiv "$work/s.db" "SELECT ?p ?o WHERE { $subject ?p ?o }" 2>/dev/null | grep -c . || true)
  t1=$(date +%s%N)
  awk -v s="$s" -v st="$status" -v n="$n" -v r="$refused" -v e="$e" -v w="$wall" -v rss="$rss_kib" \
      -v c="$chunks" -v cs="$csize" -v ms="$(( (t1 - t0) / 1000000 ))" -v rows="$rows" 'BEGIN {
    rate = (e > 0) ? n / e : 0; bpt = (n > 0) ? c * cs / n : 0;
    printf "%-9s %4d %9d %8d %10.0f %6.2fs %7.0fMiB %11.1f %7dms %6d\n", s, st, n, r, rate, w, rss / 1024, bpt, ms, rows }'
  case $s in lubm10) ;; *) rm -f "$f" ;; esac
done
echo "-- load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
