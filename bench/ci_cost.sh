#!/usr/bin/env bash
# What a cold run of the test command costs: a fresh clone of the committed HEAD, an empty compiler cache,
# the packages already installed. Prints each phase's wall and CPU time (user + system) and the total.
# Usage: bench/ci_cost.sh [--cores LIST]   e.g. --cores 0,1 to run as a 2-core machine would
set -euo pipefail
cores=
case "${1:-}" in
  --cores) cores=${2:?--cores takes a CPU list such as 0,1} ;;
  '') ;;
  *) echo "usage: bench/ci_cost.sh [--cores LIST]" >&2; exit 2 ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$repo" "$work/clone"
pin=()
[[ -z $cores ]] || pin=(taskset -c "$cores")
start=$SECONDS
status=0
CCACHE_DIR="$work/ccache" "${pin[@]}" bash "$work/clone/scripts/test" >"$work/log" 2>&1 || status=$?
grep '^phase ' "$work/log" || true
awk -v wall=$((SECONDS - start)) '/^phase / { user += $6; sys += $9 }
  END { printf "total: %d s wall, %d s user, %d s system (%.1f CPU-minutes)\n", wall, user, sys, (user + sys) / 60 }' "$work/log"
if [[ $status -ne 0 ]]; then
  tail -40 "$work/log"
  echo "the test command failed ($status)" >&2
fi
exit $status
