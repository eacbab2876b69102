#!/usr/bin/env bash
# The whole-process cost of a query through the tool: `tvr skiv --count` of
# a one-row lookup on the lubm10 store, from exec to exit, beside the bare
# tool (it prints its usage) and an empty static C++ program, the floor that
# exec and exit alone cost on this machine. The store is imported once into
# the stores folder and kept there (warm page cache after the first runs).
#
# Prints the mean and spread of each (hyperfine when installed, else a timed
# loop), the page faults and the system calls of one query run.
#
#   bench/startup.sh [build-dir] [stores-dir]   (default: build, build/bench-stores)
#   RUNS=300 bench/startup.sh                   (runs per figure)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
stores=${2:-$dir/bench-stores}
runs=${RUNS:-300}
tvr="$dir/tvr"
data=${TVR_SHARED_DATA_DIR:-../shared/data}
[ -x "$tvr" ] || { echo "** no $tvr: build first (./build.sh build)" >&2; exit 1; }
mkdir -p "$stores"
db="$stores/lubm10.db"
if [ ! -f "$db" ]; then
  [ -f "$data/lubm10.nt.gz" ] || { echo "** no $data/lubm10.nt.gz (set TVR_SHARED_DATA_DIR)" >&2; exit 1; }
  echo "-- importing $data/lubm10.nt.gz into $db"
  "$tvr" import "$db" "$data/lubm10.nt.gz" >/dev/null 2>&1 || { echo "** import failed" >&2; exit 1; }
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tvr-bench-startup.XXXXXX") && [ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT

query='SELECT ?s WHERE { ?s <http://swat.cse.lehigh.edu/onto/univ-bench.owl#headOf> <http://www.Department0.University0.edu> }'
printf '%s\n' "$query" >"$work/q.txt"
got=$("$tvr" skiv "$db" --count --file "$work/q.txt" 2>&1)
[ "$got" = "1 record(s) found" ] || { echo "** unexpected answer: $got" >&2; exit 1; }
printf 'int main() { return 0; }\n' >"$work/empty.cpp"
floor=()
if ${CXX:-c++} -O2 -static "$work/empty.cpp" -o "$work/empty" 2>/dev/null; then floor=("$work/empty"); fi

# mean and standard deviation in milliseconds of RUNS runs of a command.
timed_loop() {
  local i t0 t1 all=()
  for ((i = 0; i < 10; ++i)); do "$@" >/dev/null 2>&1 || true; done
  for ((i = 0; i < runs; ++i)); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    all+=($((t1 - t0)))
  done
  printf '%s\n' "${all[@]}" | awk '{ s += $1; q += $1 * $1 } END {
    m = s / NR; printf "%.2f ms +- %.2f\n", m / 1e6, sqrt(q / NR - m * m) / 1e6 }'
}

figure() {
  local name=$1
  shift
  if command -v hyperfine >/dev/null; then
    hyperfine -N -i -w 20 -r "$runs" --export-json "$work/h.json" "$(printf '%q ' "$@")" >/dev/null 2>&1
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]
print("%.2f ms +- %.2f (user %.2f, system %.2f)" % (r["mean"]*1e3, r["stddev"]*1e3, r["user"]*1e3, r["system"]*1e3))' "$work/h.json" |
      sed "s/^/$(printf '%-22s' "$name")/"
  else
    printf '%-22s%s (loop, fork overhead included)\n' "$name" "$(timed_loop "$@")"
  fi
}

echo "-- load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
[ ${#floor[@]} -gt 0 ] && figure "empty static program" "${floor[@]}"
figure "tvr (usage)" "$tvr"
figure "skiv --count 1 row" "$tvr" skiv "$db" --count --file "$work/q.txt"
if command -v perf >/dev/null; then
  faults=$(perf stat -x, -e page-faults "$tvr" skiv "$db" --count --file "$work/q.txt" 2>&1 >/dev/null |
    awk -F, '/page-faults/ { print $1 }')
  [ -n "$faults" ] && echo "-- page faults of one query run: $faults"
fi
if command -v strace >/dev/null; then
  # One line per call; a thread's calls that another interrupts take two.
  if strace -f -o "$work/strace" "$tvr" skiv "$db" --count --file "$work/q.txt" >/dev/null 2>&1; then
    echo "-- system calls of one query run: $(grep -vcE '^[0-9]* *(\+\+\+|<\.\.\.)' "$work/strace"), threads started: $(grep -cE 'clone3?\(' "$work/strace")"
  fi
fi
