#!/usr/bin/env bash
# A cloud save brought down by the sync before a launch (`tarvel-save-restore-bench`: a fake store on
# 127.0.0.1 in a process of its own, the restore in another), beside `cp -r` of the same tree plus `sync`,
# in the same run and in the same temporary folder on one disk: saves of 5,000 and 50,000 files (4 KiB
# each, in 100 folders), and the peak memory (VmHWM of the restoring process, less its size before the
# sync) of one file of 2 GiB less 1 MiB. Each run alternates the order of the two sides; the saves and the
# copy are checked file for file after every run (`diff -r`), and the big file against its source.
# Aims: each many-file restore within 2 times cp + sync (medians); the big file's peak growth at most
# 256 MiB. Each figure is printed beside its aim with "met" or "NOT met"; the script exits 1 when one is
# not met. With BEFORE naming another build's tarvel-save-restore-bench, each many-file run also restores
# with that build against the same store, in turn with the others, and its medians are printed beside.
# Usage: [BEFORE=path] bench/save_restore.sh [--runs N] [--files N ...] [--no-big]
set -euo pipefail
shopt -s inherit_errexit
runs=3
counts=()
big=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift ;;
    --files) counts+=("$2"); shift ;;
    --no-big) big=0 ;;
    *) echo "usage: $0 [--runs N] [--files N ...] [--no-big]" >&2; exit 2 ;;
  esac
  shift
done
[[ ${#counts[@]} -gt 0 ]] || counts=(5000 50000)
bench_targets=tarvel-save-restore-bench
source "$(dirname "$0")/lib.sh"
bin="$bench_build/bench/tarvel-save-restore-bench"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarvel-save-restore.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
missed=0

# Starts the store over `folder`'s save of `files` files of `bytes`; sets `url`.
start_server() {
  local folder=$1 files=$2 bytes=$3
  coproc server { exec "$bin" serve "$folder" "$files" "$bytes"; }
  server_pid=$server_PID
  read -r ready url _ <&"${server[0]}"
  [[ $ready == ready ]] || fail "the store did not start"
}
stop_server() {
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
}

# One restore by `driver` (this build's by default) into a fresh play folder and home, checked against
# its source when `check` is set; leaves its line in $work/`line` (restore.line by default).
side_restore() {
  local driver=${1:-$bin} check=${2:-} line=${3:-restore.line}
  rm -rf "$work/play" "$work/home"
  mkdir -p "$work/play" "$work/home"
  "$driver" restore "$url" "$work/play" "$work/home" >"$work/$line" || fail "the restore exited $?"
  took_restore=$(awk '{print $2}' "$work/$line")
  if [[ -n $check ]]; then
    diff -r -x ".tarvel-folder-*" "$folder/source" "$work/home/Saves" >/dev/null ||
      fail "the restored save differs from its source"
  fi
}
side_many() { side_restore "$bin" check; }
# The same by the BEFORE build, its line kept apart.
side_before() {
  local kept=${took_restore:-0}
  side_restore "$BEFORE" check before.line
  took_before=$took_restore
  took_restore=$kept
}
side_copy() {
  local start
  rm -rf "$work/copy"
  start=$(now)
  cp -r "$folder/source" "$work/copy"
  sync -f "$work/copy"
  took_copy=$(echo "$(now) - $start" | bc)
}

echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB, load $(load), $runs runs, in $work"
summary=()
for count in "${counts[@]}"; do
  folder="$work/save-$count"
  mkdir -p "$folder"
  start_server "$folder" "$count" 4096
  # The source is on the disk before any side runs, so neither side's flush writes it out.
  sync
  : >"$work/times"
  for ((run = 1; run <= runs; run++)); do
    if ((run % 2)); then order=(many copy); else order=(copy many); fi
    if [[ -n ${BEFORE:-} ]]; then
      if ((run % 2)); then order=(before "${order[@]}"); else order+=(before); fi
    fi
    took_before=0
    for side in "${order[@]}"; do
      "side_$side"
      sync
    done
    diff -r "$folder/source" "$work/copy" >/dev/null || fail "the copy differs from its source"
    read -r _ _ _ _ _ _ _ _ _ _ download _ check _ replace _ <"$work/restore.line"
    echo "$count files, run $run (load $(load)): restore $took_restore s (download $download, check $check," \
      "replace $replace), cp -r + sync $took_copy s, restore/copy $(ratio "$took_restore" "$took_copy")"
    if [[ -n ${BEFORE:-} ]]; then
      read -r _ _ _ _ _ _ _ _ _ _ download _ check _ replace _ <"$work/before.line"
      echo "  before: restore $took_before s (download $download, check $check, replace $replace)," \
        "restore/copy $(ratio "$took_before" "$took_copy")"
    fi
    echo "$took_restore $took_copy $took_before" >>"$work/times"
  done
  r=$(cut -d' ' -f1 "$work/times" | median)
  c=$(cut -d' ' -f2 "$work/times" | median)
  v=$(verdict "$(ratio "$r" "$c")" 2)
  [[ $v == met ]] || missed=1
  summary+=("$count files: restore $r s, cp -r + sync $c s (medians), restore/copy $(ratio "$r" "$c") (aim 2: $v)")
  if [[ -n ${BEFORE:-} ]]; then
    b=$(cut -d' ' -f3 "$work/times" | median)
    summary+=("  before: restore $b s (median), restore/copy $(ratio "$b" "$c")")
  fi
  stop_server
  rm -rf "$folder" "$work/copy" "$work/home" "$work/play"
  sync
done

if [[ $big == 1 ]]; then
  folder="$work/big"
  mkdir -p "$folder"
  start_server "$folder" 1 $(((2 << 30) - (1 << 20)))
  side_restore
  cmp -s "$folder/source/world.sav" "$work/home/Saves/world.sav" || fail "the big file differs from its source"
  read -r _ secs _ _ files _ base _ peak _ <"$work/restore.line"
  growth=$(((peak - base) / 1024))
  v=$(verdict "$growth" 256)
  [[ $v == met ]] || missed=1
  summary+=("one file of 2 GiB less 1 MiB: restore $secs s, peak $((peak / 1024)) MiB, $growth MiB above its size before the sync (aim 256 MiB: $v)")
  stop_server
fi
echo "== summary (load $(load))"
printf '%s\n' "${summary[@]}"
exit $missed
