#!/usr/bin/env bash
# The import benchmark: each data set of ../shared/data imported into a new
# persistent store, end to end (read, parse, dictionaries, matrices, final
# commit), beside the parse-only rate of the same file in the same run
# (--rdf-graph=scan: the reader and the term reader, nothing stored).
#
# Prints per file: triples/s end to end and parse-only, the ratio, peak
# resident memory, and store bytes per triple counted as allocated chunks
# times the chunk size (file sizes grow in steps and say little).
#
#   bench/import.sh [build-dir] [file...]     (default: lubm10 watdiv10 lubm50)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
tvr="$dir/tvr"
data=../shared/data
files=("$@")
[ ${#files[@]} -eq 0 ] && files=("$data/lubm10.nt.gz" "$data/watdiv10.nt.gz" "$data/lubm50.nt.gz")
[ -x "$tvr" ] || { echo "** no $tvr: build first (./build.sh build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "** needs /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tvr-bench-import.XXXXXX") && [ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT

# The triples of a run and its seconds, from the summary.
summary() {
  local out=$1
  local n e
  n=$(grep -oE '^[0-9]+ triples inserted' "$out" | grep -oE '^[0-9]+' || echo 0)
  e=$(grep -oE 'import took [0-9.e+-]+s' "$out" | grep -oE '[0-9.e+-]+' | head -1 || echo 0)
  echo "$n $e"
}

printf "%-18s %12s %12s %7s %10s %14s\n" file "triples/s" "parse-only/s" ratio "peak RSS" "bytes/triple"
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "-- $f absent, skipped"; continue; }
  name=$(basename "$f")
  rm -rf "$work"/*
  "$tvr" import "$work/scan.db" --rdf-graph=scan "$f" >"$work/scan.out" 2>/dev/null
  read -r sn se < <(summary "$work/scan.out")
  /usr/bin/time -f "%M" -o "$work/rss" "$tvr" import "$work/s.db" "$f" >"$work/load.out" 2>"$work/load.err"
  read -r n e < <(summary "$work/load.out")
  rss_kib=$(tail -1 "$work/rss")
  chunks=$("$tvr" debug "$work/s.db" -c ph 2>&1 | grep -oE 'allocated_chunks:[0-9]+' | grep -oE '[0-9]+$')
  csize=$("$tvr" debug "$work/s.db" -c ph 2>&1 | grep -oE 'chunk_size:[0-9]+' | grep -oE '[0-9]+$')
  awk -v f="$name" -v n="$n" -v e="$e" -v sn="$sn" -v se="$se" -v rss="$rss_kib" -v c="$chunks" -v cs="$csize" 'BEGIN {
    r = (e > 0) ? n / e : 0; p = (se > 0) ? sn / se : 0;
    ratio = (p > 0) ? r / p : 0; bpt = (n > 0) ? c * cs / n : 0;
    printf "%-18s %12.0f %12.0f %7.2f %8.0fMiB %14.1f\n", f, r, p, ratio, rss / 1024, bpt }'
done
