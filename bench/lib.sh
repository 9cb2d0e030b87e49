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
