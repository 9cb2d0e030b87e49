#!/usr/bin/env bash
# Installs a synthetic signed build with the whole install job, as the download queue runs it, from a
# storage server that runs as its own process on 127.0.0.1, and times beside it in the same run, on the
# same disk and from the same server:
#   curl      curl (4 parallel transfers) fetching every chunk, then a sync of the file system;
#   pipeline  the same download, every chunk checked with `openssl dgst -sha256` (one process per core),
#             the files assembled from the chunks (one assembler per core), then a sync;
#   dd        dd conv=fsync writing the build's bytes once, read straight from one file holding them.
# After every run the launcher's installed files and the pipeline's files are checked against the
# build's SHA-256 list, curl's chunks against the build's chunk list (every name, every size) and dd's
# output against its input's size; every side's exit status is checked and every check in the background
# is waited for by its own pid: a failed side, a wrong byte or a failed check ends the run with an error,
# never a figure.
# Builds: "large" (about 2 GiB in 1,060 files of mixed sizes, some empty, some repeating another file),
# "small" (20,000 files of 16 KiB), "medium" (100,000 of 4 KiB), "huge" (300,000 of 1 KiB), and with
# --files N a build of N files of 1 KiB (--files NxSIZE for another size). Each prints the time per file,
# the job's peak memory (the process's peak less its size as the job starts, which holds the
# benchmark's own table of links and answer) and what stays after the job (the process's size once the
# queue is idle, less its size as the job started). Each run alternates the order of the sides; with --cold the
# page cache is dropped before every side (root only; it slows everything else on the machine a moment),
# without it the build and dd's bytes are read into the cache before every side.
# Everything is written inside one new temporary folder, removed at the end. Aims: time per file flat
# within 1.3 times from 20,000 to 300,000 files; medium within 3 times curl, huge within 4 times;
# job peak at most 64 MiB + 0.5 KiB per file, at most 64 MiB left after the job; large at most the
# pipeline and within 1.4 times dd.
# Each memory figure is printed beside its aim with "met" or "NOT met". --launcher-only runs the launcher
# side alone (no baselines, no ratios): the memory figures of a big build without the long baseline runs.
# TARVEL_INSTALL_BENCH names another build of tarvel-install-bench to install with (to compare two
# versions; the server is always this tree's).
# Usage: bench/install_throughput.sh [--cold] [--launcher-only] [--runs N] [--files N[xSIZE]]
#        [large|small|medium|huge ...]
set -euo pipefail
shopt -s inherit_errexit
cold=0
launcher_only=0
runs=3
builds=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --cold) cold=1 ;;
    --launcher-only) launcher_only=1 ;;
    --runs) runs=$2; shift ;;
    --files)
      [[ $2 =~ ^[1-9][0-9]*(x[1-9][0-9]*)?$ ]] || { echo "--files wants N or NxSIZE" >&2; exit 2; }
      [[ $2 == *x* ]] && builds+=("$2") || builds+=("${2}x1024")
      shift ;;
    large) builds+=(large) ;;
    small) builds+=(20000x16384) ;;
    medium) builds+=(100000x4096) ;;
    huge) builds+=(300000x1024) ;;
    *) echo "usage: $0 [--cold] [--launcher-only] [--runs N] [--files N[xSIZE]] [large|small|medium|huge ...]" >&2
      exit 2 ;;
  esac
  shift
done
[[ ${#builds[@]} -gt 0 ]] || builds=(large 20000x16384)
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

# Every file of the build in the manifest's order, as one stream of bytes.
build_bytes() { (cd "$folder/source" && awk '{print $1}' "$folder/groups.txt" | xargs cat); }

# Each side starts with its inputs as the run says: dropped from the page cache with --cold, else read into
# it (the build the server reads and dd's bytes), as a machine's own reclaim may have taken them out since
# the side before.
set_cache() {
  if [[ $cold == 1 ]]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches || { echo "cannot drop the caches" >&2; exit 1; }
  else
    build_bytes >/dev/null
    if [[ -f $folder/all.bytes ]]; then cat "$folder/all.bytes" >/dev/null; fi
  fi
}

# Starts one background lane per core over the lines of `list`, each running `lane <part>`, and waits for
# each by its pid; any lane that fails fails the run.
lanes() {
  local list=$1 lane=$2 what=$3 part pids=()
  local parts
  parts=$(mktemp -d "$work/lanes.XXXXXX")
  split -n "l/$cores" "$list" "$parts/part-"
  for part in "$parts"/part-*; do
    # A list shorter than the lanes leaves some parts empty; an empty list is no check at all.
    [[ -s $part ]] || continue
    "$lane" "$part" &
    pids+=($!)
  done
  local pid failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  rm -rf "$parts"
  [[ $failed == 0 ]] || fail "$what"
}

# The files under `dir` hold exactly the build's bytes: every listed file's SHA-256, and no other file.
check_files() {
  local dir=$1 who=$2
  check_lane() { (cd "$check_dir" && sha256sum --quiet --strict -c "$1" >/dev/null); }
  check_dir=$dir lanes "$folder/files.sha256" check_lane "$who's files differ from the build"
  local count
  count=$(find "$dir" -path "$dir/.tarvel" -prune -o -type f -print | wc -l)
  [[ $count == "$(wc -l <"$folder/files.sha256")" ]] || fail "$who left $count files"
}

# Each side runs in this shell (never inside `$(...)`, where a failure would not stop the run) and
# leaves its time in took[side].
side_launcher() {
  local status=0
  "$bin" install "$folder" "$work/lib" >"$work/launcher.line" 2>"$work/launcher.steps" || status=$?
  [[ $status == 0 ]] || { cat "$work/launcher.steps" >&2; fail "the launcher's install exited $status"; }
  took[launcher]=$(awk '$1 == "install" {print $2}' "$work/launcher.line")
  [[ -n ${took[launcher]} ]] || fail "the launcher printed no time: $(cat "$work/launcher.line")"
}

# curl with 4 transfers at a time, as the launcher's default; exit status, then every chunk by name and size.
fetch_chunks() {
  local out=$1 who=$2 status=0
  (cd "$out" && curl -sS --no-progress-meter --fail --parallel --parallel-max 4 -K "$folder/curl.cfg") ||
    status=$?
  [[ $status == 0 ]] || fail "$who: curl exited $status"
}

check_chunks() {
  local out=$1 who=$2
  (cd "$out/chunks" && find . -type f -printf '%f %s\n') | sort >"$work/fetched.txt"
  cmp -s "$work/fetched.txt" "$folder/sizes.txt" ||
    fail "$who fetched $(wc -l <"$work/fetched.txt") chunks, not the $(wc -l <"$folder/sizes.txt") of the build with their sizes"
}

side_curl() {
  local out="$work/curl" start
  mkdir -p "$out/chunks"
  start=$(now)
  fetch_chunks "$out" curl
  sync -f "$out"
  took[curl]=$(echo "$(now) - $start" | bc)
  check_chunks "$out" curl
}

# Each chunk file is named by its SHA-256; every line of the lane's list must be checked and match.
digest_lane() {
  (cd "$digest_dir" && xargs -a "$1" openssl dgst -sha256 -r) |
    awk -v want="$(wc -l <"$1")" '{ name = $2; sub(/^\*?chunks\//, "", name); if ($1 != name) bad++; n++ }
      END { exit (bad > 0 || n != want) }'
}

assemble_lane() {
  python3 - "$1" "$assemble_dir" <<'EOF'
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
}

side_pipeline() {
  local out="$work/pipeline" start
  mkdir -p "$out/chunks" "$out/files"
  start=$(now)
  fetch_chunks "$out" pipeline
  check_chunks "$out" pipeline
  digest_dir=$out lanes "$folder/digests.txt" digest_lane "a chunk's SHA-256 differs"
  assemble_dir=$out lanes "$folder/groups.txt" assemble_lane "the assembly failed"
  sync -f "$out"
  took[pipeline]=$(echo "$(now) - $start" | bc)
}

side_dd() {
  local start status=0
  start=$(now)
  dd if="$folder/all.bytes" of="$work/dd.out" bs=4M conv=fsync status=none || status=$?
  took[dd]=$(echo "$(now) - $start" | bc)
  [[ $status == 0 ]] || fail "dd exited $status"
  local want got
  want=$(stat -c %s "$folder/all.bytes")
  got=$(stat -c %s "$work/dd.out")
  [[ $got == "$want" ]] || fail "dd wrote $got bytes of $want"
}

per_file() { echo "scale=3; $1 * 1000 / $2" | bc; }

echo "machine: $cores cores, $(free -g | awk '/Mem:/ {print $2}') GiB, load $(load)," \
  "$([[ $cold == 1 ]] && echo cold || echo warm) cache, $runs runs"
summary=()
for build in "${builds[@]}"; do
  folder="$work/$build"
  mkdir -p "$folder"
  coproc server { exec "$server_bin" serve "$folder" "$build"; }
  server_pid=$server_PID
  read -r ready <&"${server[0]}"
  echo "== $build: $ready"
  files=$(wc -l <"$folder/files.sha256")
  awk '{print "url = \"" $2 "\"\noutput = \"chunks/" $1 "\""}' "$folder/links.txt" >"$folder/curl.cfg"
  awk '{print "chunks/" $1}' "$folder/links.txt" >"$folder/digests.txt"
  sort "$folder/chunk_sizes.txt" >"$folder/sizes.txt"
  [[ $(wc -l <"$folder/sizes.txt") == "$(wc -l <"$folder/links.txt")" ]] || fail "the server's chunk lists differ"
  # The bytes dd writes, in one file made before any timing.
  if [[ $launcher_only == 0 ]]; then
    build_bytes >"$folder/all.bytes"
  fi
  # The build and dd's bytes are on the disk before any side runs: the first side's flush would otherwise
  # write them out too.
  sync
  # Then an untimed write of the build's size, removed again: on a machine here the first big write after
  # the build was made ran two to three times slower than the ones after it, whichever side it was.
  build_bytes | dd of="$work/warm.out" bs=4M conv=fsync status=none
  rm -f "$work/warm.out"
  : >"$work/times"
  for ((run = 1; run <= runs; run++)); do
    if ((run % 2)); then order=(launcher curl pipeline dd); else order=(dd pipeline curl launcher); fi
    if [[ $launcher_only == 1 ]]; then order=(launcher); fi
    declare -A took=()
    for side in "${order[@]}"; do
      set_cache
      "side_$side"
      case $side in
        launcher) check_files "$work/lib/bench" launcher ;;
        pipeline) check_files "$work/pipeline/files" pipeline ;;
      esac
      rm -rf "$work/lib" "$folder/downloads" "$work/curl" "$work/pipeline" "$work/dd.out"
      # The removal's own disk work (the journal, the freed blocks given back) is done here, not in the
      # next side's time.
      sync
    done
    read -r _ _ _ _ peak _ _ written _ base _ _ after _ <"$work/launcher.line"
    [[ $written == "$files" ]] || fail "the launcher wrote $written files of $files"
    # A launcher build from before the base figure was printed counts its whole peak; one from before the
    # figure after the job shows none.
    job_peak=$((peak - ${base:-0}))
    left=$([[ -n ${after:-} ]] && echo $((after - ${base:-0})) || echo "?")
    if [[ -s $work/launcher.steps ]]; then echo "  launcher $(cat "$work/launcher.steps")"; fi
    if [[ $launcher_only == 1 ]]; then
      echo "run $run (load $(load)): launcher ${took[launcher]} s ($(per_file "${took[launcher]}" "$files") ms/file," \
        "job peak $job_peak MiB of $peak, after the job $left MiB more than at its start)"
      took[curl]=0 took[pipeline]=0 took[dd]=0
    else
      echo "run $run (load $(load)): launcher ${took[launcher]} s" \
        "($(per_file "${took[launcher]}" "$files") ms/file, job peak $job_peak MiB of $peak, after the job" \
        "$left MiB more than at its start)," \
        "curl ${took[curl]} s, pipeline ${took[pipeline]} s, dd ${took[dd]} s;" \
        "launcher/curl $(ratio "${took[launcher]}" "${took[curl]}")," \
        "launcher/pipeline $(ratio "${took[launcher]}" "${took[pipeline]}")," \
        "launcher/dd $(ratio "${took[launcher]}" "${took[dd]}")"
    fi
    echo "${took[launcher]} ${took[curl]} ${took[pipeline]} ${took[dd]} $job_peak $left" >>"$work/times"
    unset took
  done
  l=$(cut -d' ' -f1 "$work/times" | median)
  c=$(cut -d' ' -f2 "$work/times" | median)
  p=$(cut -d' ' -f3 "$work/times" | median)
  d=$(cut -d' ' -f4 "$work/times" | median)
  m=$(cut -d' ' -f5 "$work/times" | sort -g | tail -1)
  a=$(cut -d' ' -f6 "$work/times" | sort -g | tail -1)
  aim=$(echo "scale=1; 64 + $files / 2048" | bc)
  line="$build: launcher $l s ($(per_file "$l" "$files") ms/file)"
  if [[ $launcher_only == 0 ]]; then
    line+=", curl $c s ($(per_file "$c" "$files") ms/file), pipeline $p s, dd $d s"
  fi
  line+=", job peak $m MiB ($(echo "scale=2; $m * 1024 / $files" | bc) KiB/file; aim $aim MiB: $(verdict "$m" "$aim"))"
  line+=", left after the job $a MiB (aim 64 MiB: $(verdict "$a" 64))"
  if [[ $launcher_only == 0 ]]; then
    line+="; launcher/curl $(ratio "$l" "$c"), launcher/pipeline $(ratio "$l" "$p"), launcher/dd $(ratio "$l" "$d")"
  fi
  echo "medians $line"
  summary+=("$line")
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  rm -rf "$folder"
done
echo "== summary (load $(load))"
printf '%s\n' "${summary[@]}"
