#!/usr/bin/env bash
# Matches the worst save-pattern shapes (many "**", many "*", 1,024-byte names) and, in the same run, a
# plain "*.sav" as the baseline. Each should stay within a few milliseconds.
# Usage: bench/save_patterns.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
"$bench_build/bench/tarvel-save-pattern-bench"
