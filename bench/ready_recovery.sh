#!/usr/bin/env bash
# A cold start after a crash in the middle of a big game's swap, on a private virtual display and D-Bus
# session: seconds from the launcher's start to the page's first paint and to the end of the roll-back
# of a first install of N files (100,000 unless given), two runs each. Another launcher binary to run
# beside this build's, in the same run: BEFORE=<path to tarvel-launcher>.
# Usage: [BEFORE=path] bench/ready_recovery.sh [FILES...]
set -euo pipefail
bench_targets="tarvel-launcher tarvel-interrupted-swap"
source "$(dirname "$0")/lib.sh"
files=()
for n in "${@:-100000}"; do files+=(--files "$n"); done
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/ready_recovery.py \
  "${launchers[@]}" --maker "$bench_build/bench/tarvel-interrupted-swap" "${files[@]}"
