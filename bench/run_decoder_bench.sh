#!/usr/bin/env bash
# The decoder's micro-benchmark: builds the release preset's decoder_bench (Google Benchmark)
# and runs it on one core, with its own options passed on.
# Usage: bash bench/run_decoder_bench.sh [core] [benchmark options]   (default core 9)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
usage() {
    cat <<'EOF'
usage: bash bench/run_decoder_bench.sh [CORE] [BENCHMARK OPTIONS]

The decoder micro-benchmark (Google Benchmark), built in the release preset and run pinned to
one core.

  CORE               the core to pin it to (default 9)
  BENCHMARK OPTIONS  passed on to build/release/bench/decoder_bench: Google Benchmark's own,
                     such as --benchmark_repetitions=N (the figures of bench/RESULTS.md are
                     medians of 5) and --benchmark_filter=REGEX; the program's --help lists
                     them
EOF
}
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
core=${1:-9}
shift || true
bash bench/build_release.sh decoder_bench
taskset -c "$core" build/release/bench/decoder_bench "$@"
