#!/usr/bin/env bash
# What starting a game costs the launcher during a running download: a fork of the launcher, the
# launch's own held child, and posix_spawn of the same program, in the same run.
# Usage: bench/launch_fork.sh [samples] [MiB] [ballast MiB] [threads]
set -euo pipefail
bench_targets=tarvel-launch-fork-bench
source "$(dirname "$0")/lib.sh"
"$bench_build/bench/tarvel-launch-fork-bench" "$@"
