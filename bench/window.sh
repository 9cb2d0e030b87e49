#!/usr/bin/env bash
# The launcher's window beside a bare web-view window loading a page of the same size, in one run on a
# private virtual display and D-Bus session: start-up to first paint and proportional memory after 10 s
# idle (five runs each, medians), then idle CPU over 60 s, printed as one table with the ratios.
# Usage: bench/window.sh [runs, default 5]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/window.py \
  --launcher "$bench_build/desktop/app/tarvel-launcher" --bare "$bench_build/bench/tarvel-bare-window" \
  --dist desktop/web/dist --runs "${1:-5}"
