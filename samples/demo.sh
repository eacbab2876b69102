#!/usr/bin/env bash
# The demo: what the system can do today, on bundled samples.
set -uo pipefail
dir=${1:-build}
tvr="$dir/tvr"
echo "== tvr without a command prints its usage"
"$tvr" || true
