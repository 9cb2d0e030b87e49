#!/usr/bin/env bash
# Installs a synthetic build over loopback with apply_build (4 connections) and, from the same storage in
# the same run, a baseline: curl with 4 parallel transfers, a SHA-256 of each chunk, and cat into files.
# Usage: bench/install_throughput.sh [size in MiB, default 2048] [bench binary]
set -euo pipefail
size=${1:-2048}
bin=${2:-}
source "$(dirname "$0")/lib.sh"
bin=${bin:-$bench_build/bench/tarvel-install-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

coproc bench { "$bin" "$work" "$size"; }
read -r ready <&"${bench[0]}"
echo "$ready"

mkdir -p "$work/base/chunks" "$work/base/files"
args=()
while read -r sha url; do args+=(-o "$work/base/chunks/$sha" "$url"); done <"$work/links.txt"
start=$(date +%s.%N)
curl -sS --no-progress-meter --parallel --parallel-max 4 "${args[@]}"
for f in "$work/base/chunks"/*; do openssl dgst -sha256 "$f" >/dev/null; done
while read -r path shas; do
  [[ -n $path ]] || continue
  mkdir -p "$work/base/files/$(dirname "$path")"
  (cd "$work/base/chunks" && cat $shas) >"$work/base/files/$path"
done <"$work/groups.txt"
end=$(date +%s.%N)
echo "baseline (curl --parallel-max 4 + openssl dgst + cat) $(echo "$end - $start" | bc) s"
rm -rf "$work/base"

echo go >&"${bench[1]}"
read -r result <&"${bench[0]}"
echo "$result"
