#!/usr/bin/env bash
# What Play waits for before a game of N files starts (100,000 unless given) beside a game of one file,
# with the launch's state read from the installed-games cache and, in the same run, read and verified
# whole as before the cache. Aim: at most 200 ms more for the N-file game.
# Usage: bench/launch_state.sh [N]
set -euo pipefail
bench_targets="tarvel-launch-state-bench"
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench_build/bench/tarvel-launch-state-bench" "$work" "$@"
