# Sourced by every benchmark script: builds the optimised launcher with the tests and the test kit
# (the `bench` preset) and names its build folder. Run from anywhere.
cd "$(dirname "${BASH_SOURCE[0]}")/.." && cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null
bench_build="$PWD/build/bench"
