#!/usr/bin/env bash
# The launcher's own fork when it starts a game during a running download, beside posix_spawn of the
# same program in the same run. A few milliseconds at most would keep the held child as it is.
# Usage: bench/launch_fork.sh [samples] [MiB] [ballast MiB] [threads]
set -euo pipefail
bench_targets=tarvel-launch-fork-bench
source "$(dirname "$0")/lib.sh"
"$bench_build/bench/tarvel-launch-fork-bench" "$@"
