#!/usr/bin/env bash
# The decoder's micro-benchmark: builds the release preset's decoder_bench (Google Benchmark)
# and runs it on one core, with its own options passed on.
# Usage: bash bench/run_decoder_bench.sh [core] [benchmark options]   (default core 9)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
core=${1:-9}
shift || true
bash bench/build_release.sh decoder_bench
taskset -c "$core" build/release/bench/decoder_bench "$@"
