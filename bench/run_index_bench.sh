#!/usr/bin/env bash
# The index benchmark: builds the release preset's index_bench and runs it on one core (other
# work on the machine then disturbs it less). Needs root: it raises its descriptor limit.
# Usage: bash bench/run_index_bench.sh [core]   (default 2)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash bench/build_release.sh index_bench
taskset -c "${1:-2}" build/release/bench/index_bench
