#!/usr/bin/env bash
# Repairs an intact synthetic install with the repair job and, over the same files in the same run, a
# baseline: `openssl dgst -sha256` of every file, one process per core. Warm page cache by default; with --cold the caches are
# dropped before each side (needs the right to write /proc/sys/vm/drop_caches; it slows everything else
# on the machine for a moment). Goal: the repair at most 1.2 times the baseline.
# Usage: bench/repair_throughput.sh [--cold] [size in MiB, default 2048]
set -euo pipefail
cold=0
if [[ ${1:-} == --cold ]]; then cold=1; shift; fi
size=${1:-2048}
source "$(dirname "$0")/lib.sh"
bin="$bench_build/bench/tarvel-repair-bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

drop_caches() {
  if [[ $cold == 1 ]]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches || { echo "cannot drop the caches" >&2; exit 1; }
  fi
}

coproc bench { "$bin" "$work" "$size"; }
read -r ready <&"${bench[0]}"
echo "$ready ($size MiB, $([[ $cold == 1 ]] && echo cold || echo warm) cache)"

# The first pass only warms the cache (or is dropped right after).
xargs -a "$work/files.txt" cat >/dev/null
drop_caches
start=$(date +%s.%N)
xargs -a "$work/files.txt" -P "$(nproc)" -n 4 openssl dgst -sha256 >/dev/null
end=$(date +%s.%N)
base=$(echo "$end - $start" | bc)
echo "baseline (openssl dgst -sha256 over the same files, $(nproc) at once) $base s"

drop_caches
echo go >&"${bench[1]}"
read -r result <&"${bench[0]}"
echo "$result"
repair=$(awk '{print $2}' <<<"$result")
echo "ratio $(echo "scale=2; $repair / $base" | bc) (goal at most 1.2)"
