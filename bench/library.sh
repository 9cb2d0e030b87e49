#!/usr/bin/env bash
# The library page of the launcher's real window with 1,000, 10,000 and 100,000 owned games (or the
# counts given), beside the same page with one owned game, in one run on a private virtual display
# and D-Bus session: the library answer, the first screen after a reload, search typing per key and
# the web process's memory. See library.py.
# With --store-stopped, each size is reloaded with the store up and then stopped (the saved copy): first
# card, the longest the window leaves a ping unanswered, and the memory 20 s later; BEFORE names another
# launcher binary measured beside this one.
# Usage: [BEFORE=path] bench/library.sh [--limit SECONDS] [--store-stopped] [COUNT...]
set -euo pipefail
bench_targets="tarvel-launcher tarvel-local-store"
source "$(dirname "$0")/lib.sh"
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/library.py \
  --launcher "$bench_build/desktop/app/tarvel-launcher" \
  --store "$bench_build/testing/tarvel-local-store" \
  --runner desktop/app/config/tests/e2e.py ${BEFORE:+--before "$BEFORE"} "$@"
