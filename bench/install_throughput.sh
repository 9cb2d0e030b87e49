#!/usr/bin/env bash
# Installs a synthetic signed build with the whole install job, as the download queue runs it, from a
# storage server that runs as its own process on 127.0.0.1, and times beside it in the same run, on the
# same disk and from the same server:
#   curl      curl (4 parallel transfers) fetching every chunk, then a sync of the file system;
#   pipeline  the same download, every chunk checked with sha256sum (one process per core), the files
#             assembled from the chunks, then a sync;
#   dd        dd conv=fsync writing the build's bytes once.
# Two builds: "large" (about 2 GiB in 1,060 files of mixed sizes, some empty, some repeating another
# file) and "small" (20,000 files of 16 KiB). Each run alternates the order of the sides; with --cold the
# page cache is dropped before every side (root only; it slows everything else on the machine a moment).
# Everything is written inside one new temporary folder, removed at the end. Aims: small within 3 times
# curl; large within 1.5 times dd and at most half the pipeline.
# TARVEL_INSTALL_BENCH names another build of tarvel-install-bench to install with (to compare two
# versions; the server is always this tree's).
# Usage: bench/install_throughput.sh [--cold] [--runs N] [large|small ...]
set -euo pipefail
cold=0
runs=3
builds=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --cold) cold=1 ;;
    --runs) runs=$2; shift ;;
    large | small) builds+=("$1") ;;
    *) echo "usage: $0 [--cold] [--runs N] [large|small ...]" >&2; exit 2 ;;
  esac
  shift
done
[[ ${#builds[@]} -gt 0 ]] || builds=(large small)
bench_targets=tarvel-install-bench
source "$(dirname "$0")/lib.sh"
server_bin="$bench_build/bench/tarvel-install-bench"
bin=${TARVEL_INSTALL_BENCH:-$server_bin}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-install-bench.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cores=$(nproc)

drop_caches() {
  if [[ $cold == 1 ]]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches || { echo "cannot drop the caches" >&2; exit 1; }
  fi
}
now() { date +%s.%N; }
load() { awk '{print $1}' /proc/loadavg; }

side_launcher() {
  "$bin" install "$folder" "$work/lib" >"$work/launcher.line" 2>"$work/launcher.steps" ||
    { cat "$work/launcher.steps" >&2; exit 1; }
  awk '{print $2}' "$work/launcher.line"
}

side_curl() {
  local out="$work/curl" start
  mkdir -p "$out/chunks"
  start=$(now)
  (cd "$out" && curl -sS --no-progress-meter --fail --parallel --parallel-max 4 -K "$folder/curl.cfg")
  sync -f "$out"
  echo "$(now) - $start" | bc
}

side_pipeline() {
  local out="$work/pipeline" start
  mkdir -p "$out/chunks" "$out/files"
  start=$(now)
  (cd "$out" && curl -sS --no-progress-meter --fail --parallel --parallel-max 4 -K "$folder/curl.cfg")
  (cd "$out" && split -n "l/$cores" "$folder/check.txt" "$out/check-" &&
    for part in "$out"/check-*; do sha256sum --quiet -c "$part" & done; wait)
  python3 - "$folder/groups.txt" "$out" <<'EOF'
import os, sys
out = sys.argv[2]
with open(sys.argv[1]) as groups:
    for line in groups:
        parts = line.split()
        path = os.path.join(out, "files", parts[0])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            for sha in parts[1:]:
                with open(os.path.join(out, "chunks", sha), "rb") as chunk:
                    f.write(chunk.read())
EOF
  sync -f "$out"
  echo "$(now) - $start" | bc
}

side_dd() {
  local start
  start=$(now)
  (cd "$folder/source" && xargs -a "$folder/sources.txt" cat) |
    dd of="$work/dd.out" bs=4M iflag=fullblock conv=fsync status=none
  echo "$(now) - $start" | bc
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { echo "scale=2; $1 / $2" | bc; }

echo "machine: $cores cores, $(free -g | awk '/Mem:/ {print $2}') GiB, load $(cat /proc/loadavg | cut -d' ' -f1-3)," \
  "$([[ $cold == 1 ]] && echo cold || echo warm) cache, $runs runs"
for build in "${builds[@]}"; do
  folder="$work/$build"
  mkdir -p "$folder"
  coproc server { exec "$server_bin" serve "$folder" "$build"; }
  server_pid=$server_PID
  read -r ready <&"${server[0]}"
  echo "== $build: $ready"
  awk '{print "url = \"" $2 "\"\noutput = \"chunks/" $1 "\""}' "$folder/links.txt" >"$folder/curl.cfg"
  awk '{print $1 "  chunks/" $1}' "$folder/links.txt" >"$folder/check.txt"
  awk '{print $1}' "$folder/groups.txt" >"$folder/sources.txt"
  : >"$work/times"
  for ((run = 1; run <= runs; run++)); do
    if ((run % 2)); then order=(launcher curl pipeline dd); else order=(dd pipeline curl launcher); fi
    declare -A took=()
    for side in "${order[@]}"; do
      drop_caches
      took[$side]=$("side_$side")
      rm -rf "$work/lib" "$folder/downloads" "$work/curl" "$work/pipeline" "$work/dd.out"
    done
    launcher_peak=$(awk '{print $5}' "$work/launcher.line")
    if [[ -s $work/launcher.steps ]]; then echo "  launcher $(cat "$work/launcher.steps")"; fi
    echo "run $run (load $(load)): launcher ${took[launcher]} s (peak $launcher_peak MiB)," \
      "curl ${took[curl]} s, pipeline ${took[pipeline]} s, dd ${took[dd]} s;" \
      "launcher/curl $(ratio "${took[launcher]}" "${took[curl]}")," \
      "launcher/pipeline $(ratio "${took[launcher]}" "${took[pipeline]}")," \
      "launcher/dd $(ratio "${took[launcher]}" "${took[dd]}")"
    echo "${took[launcher]} ${took[curl]} ${took[pipeline]} ${took[dd]} $launcher_peak" >>"$work/times"
    unset took
  done
  l=$(cut -d' ' -f1 "$work/times" | median)
  c=$(cut -d' ' -f2 "$work/times" | median)
  p=$(cut -d' ' -f3 "$work/times" | median)
  d=$(cut -d' ' -f4 "$work/times" | median)
  m=$(cut -d' ' -f5 "$work/times" | sort -g | tail -1)
  echo "$build medians: launcher $l s, curl $c s, pipeline $p s, dd $d s, peak $m MiB;" \
    "launcher/curl $(ratio "$l" "$c"), launcher/pipeline $(ratio "$l" "$p"), launcher/dd $(ratio "$l" "$d")"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  rm -rf "$folder"
done
