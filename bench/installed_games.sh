#!/usr/bin/env bash
# The installed-games list (what the page asks at start-up and after every job) for a library holding
# one game of 20,000, 100,000 and 300,000 files (or the counts given), beside a plain read of the game's
# "installed.json" and the list as it was before the cache (every state parsed and verified), in the same
# run. Aim: the cached list at most 50 ms with the 100,000-file game.
# Usage: bench/installed_games.sh [FILES...]
set -euo pipefail
bench_targets="tarvel-installed-games-bench"
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ $# -eq 0 ]]; then set -- 20000 100000 300000; fi
"$bench_build/bench/tarvel-installed-games-bench" "$work" "$@"
