#!/usr/bin/env bash
# Whether the web process's memory grows without bound while the library of 100,000 games (or --games N)
# is scrolled, searched and left for other pages round after round, in the launcher's real window on a
# private virtual display and D-Bus session: its proportional size at rest after the first card beside its
# floor and peak at rest after each round, and the floors per 10 minutes. See soak.py.
# With BEFORE=path, that launcher binary runs at the same time on a display of its own, with the same
# options, so both see the same load; the two runs' floors per 10 minutes are printed side by side.
# Usage: [BEFORE=path] bench/soak.sh [--games N] [--rounds N | --minutes M] [--steps N] [--rest SECONDS]
set -euo pipefail
bench_targets="tarvel-launcher tarvel-local-store"
source "$(dirname "$0")/lib.sh"
run() { # launcher name json [options...]
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/soak.py \
    --launcher "$1" --name "$2" --json "$3" \
    --store "$bench_build/testing/tarvel-local-store" \
    --runner desktop/app/config/tests/e2e.py "${@:4}"
}
out=$(mktemp -d /tmp/tarvel-soak-runs-XXXXXX)
if [[ -z "${BEFORE:-}" ]]; then
  run "$bench_build/desktop/app/tarvel-launcher" launcher "$out/launcher.json" "$@"
  exit
fi
run "$BEFORE" before "$out/before.json" "$@" >"$out/before.txt" &
before=$!
# xvfb-run -a takes the first display without a lock file: the first server makes its lock before the
# second run looks for one.
sleep 5
run "$bench_build/desktop/app/tarvel-launcher" after "$out/after.json" "$@" >"$out/after.txt" &
after=$!
status=0
wait "$before" || status=$?
wait "$after" || status=$?
cat "$out/before.txt" "$out/after.txt"
((status == 0)) || { echo "soak.sh: a run failed (status $status); the rows each printed as it went are above" >&2; exit 1; }
python3 bench/soak.py --report "$out/before.json" "$out/after.json"
