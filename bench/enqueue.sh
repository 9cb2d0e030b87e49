#!/usr/bin/env bash
# A downloads command's answer time while the queue takes a job for a game of N files (100,000 unless
# given) whose verified state is not cached, beside the enqueue's own time (the state verified), which
# every command waited for while the verification ran under the queue's lock.
# Usage: bench/enqueue.sh [N] [runs]
set -euo pipefail
bench_targets="tarvel-enqueue-bench"
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench_build/bench/tarvel-enqueue-bench" "$work" "$@"
