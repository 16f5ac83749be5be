#!/usr/bin/env bash
# Builds the index benchmark in an optimised build and runs it on one core (other work on the
# machine then disturbs it less). Needs root: it raises its descriptor limit.
# Usage: bench/run_index_bench.sh [build-dir] [core]   (defaults: build/release, 2)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/release}
core=${2:-2}

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFLOWSCRIBE_WERROR=ON -DFLOWSCRIBE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target index_bench
taskset -c "$core" "$build/bench/index_bench"
