#!/usr/bin/env bash
# Whether the web process's memory grows without bound while the library of 100,000 games (or --games N)
# is scrolled and searched round after round, in the launcher's real window on a private virtual display
# and D-Bus session: its resident size at rest after the first card beside its floor and peak at rest after
# each round. See soak.py.
# Usage: bench/soak.sh [--games N] [--rounds N] [--steps N] [--rest SECONDS]
set -euo pipefail
bench_targets="tarvel-launcher tarvel-local-store"
source "$(dirname "$0")/lib.sh"
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/soak.py \
  --launcher "$bench_build/desktop/app/tarvel-launcher" \
  --store "$bench_build/testing/tarvel-local-store" \
  --runner desktop/app/config/tests/e2e.py "$@"
