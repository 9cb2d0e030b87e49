#!/usr/bin/env bash
# A big save sent up by the sync after play (`tarvel-save-restore-bench upload`: the saves tests' fake store
# on 127.0.0.1 in a process of its own, the upload in another): its time and the growth of its peak memory
# (VmHWM of the uploading process, less its size before the sync), for this build and, in the same run, for
# the same driver built from another revision, named by BEFORE (that build's tarvel-save-restore-bench).
# The save: "world.sav" of 1 GiB that deflate shrinks to a few MiB and "noise.sav" of 192 MiB it can't
# shrink (an archive of about 192 MiB), unless given otherwise in MiB. Each run alternates the order of the
# builds; each upload goes to a fresh store and a fresh play folder. Aim: this build's growth at most
# 64 MiB, printed with "met" or "NOT met"; the script exits 1 when it is not met.
# Usage: [BEFORE=path] bench/save_upload.sh [--runs N] [--mib N] [--noise-mib N]
set -euo pipefail
shopt -s inherit_errexit
runs=1
mib=1024
noise_mib=192
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift ;;
    --mib) mib=$2; shift ;;
    --noise-mib) noise_mib=$2; shift ;;
    *) echo "usage: [BEFORE=path] $0 [--runs N] [--mib N] [--noise-mib N]" >&2; exit 2 ;;
  esac
  shift
done
bench_targets=tarvel-save-restore-bench
source "$(dirname "$0")/lib.sh"
this="$bench_build/bench/tarvel-save-restore-bench"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarvel-save-upload.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

sides=(this)
declare -A bin=([this]=$this)
if [[ -n ${BEFORE:-} ]]; then
  sides=(before this)
  bin[before]=$BEFORE
fi

echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB, load $(load), $runs runs, in $work"
"$this" make "$work/home/Saves" $((mib << 20)) $((noise_mib << 20))
sync
summary=()
for ((run = 1; run <= runs; run++)); do
  order=("${sides[@]}")
  if ((run % 2 == 0)); then order=($(printf '%s\n' "${sides[@]}" | tac)); fi
  for side in "${order[@]}"; do
    coproc server { exec "$this" store; }
    server_pid=$server_PID
    read -r ready url <&"${server[0]}"
    [[ $ready == ready ]] || fail "the store did not start"
    rm -rf "$work/play"
    mkdir -p "$work/play"
    "${bin[$side]}" upload "$url" "$work/play" "$work/home" >"$work/upload.line" || fail "$side: the upload exited $?"
    kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
    read -r _ secs _ _ base _ peak _ <"$work/upload.line"
    growth=$(((peak - base) / 1024))
    line="$side: upload $secs s, peak $((peak / 1024)) MiB, $growth MiB above its size before the sync"
    echo "run $run (load $(load)): $line"
    summary+=("$line")
    if [[ $side == this ]]; then last_growth=$growth; fi
  done
done
verdict=met
((last_growth <= 64)) || verdict="NOT met"
echo "== summary: a save of $mib MiB packing small and $noise_mib MiB that doesn't (load $(load))"
printf '%s\n' "${summary[@]}"
echo "this build's growth: $last_growth MiB (aim 64 MiB: $verdict)"
[[ $verdict == met ]]
