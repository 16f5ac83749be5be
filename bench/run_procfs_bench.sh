#!/usr/bin/env bash
# Builds the owner-lookup benchmark in an optimised build and runs it. Needs root: the program makes
# a private network namespace of its own, so the host's network is left alone.
# Usage: bench/run_procfs_bench.sh [build-dir]   (default: build/release)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/release}

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFLOWSCRIBE_WERROR=ON -DFLOWSCRIBE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target procfs_bench
"$build/bench/procfs_bench"
