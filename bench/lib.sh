# Sourced by every benchmark script: builds the optimised launcher with the tests and the test kit
# (the `bench` preset) and names its build folder. A script that needs only some targets names them in
# `bench_targets` before sourcing this. Run from anywhere; the build's output shows only when it fails.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bench_log=$( (cmake --preset bench && cmake --build --preset bench ${bench_targets:+--target $bench_targets}) 2>&1) ||
  { echo "$bench_log" >&2; exit 1; }
bench_build="$PWD/build/bench"
# The launchers a side-by-side benchmark measures: the one named by BEFORE (another build's binary), if
# any, then this build's; as the python script's --launcher arguments.
launchers=()
if [[ -n "${BEFORE:-}" ]]; then launchers+=(--launcher "before=$BEFORE"); fi
launchers+=(--launcher "this=$bench_build/desktop/app/tarvel-launcher")

# What the scripts share: the machine's load, a time stamp, a failure, the median of the numbers on
# standard input, a ratio, and whether a figure is within its aim ("?", no figure, never is).
load() { cut -d' ' -f1-3 /proc/loadavg; }
now() { date +%s.%N; }
fail() { echo "FAILED: $*" >&2; exit 1; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { echo "scale=2; $1 / $2" | bc; }
verdict() { [[ $1 != "?" ]] && (($(echo "$1 <= $2" | bc))) && echo met || echo "NOT met"; }
