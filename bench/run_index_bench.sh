#!/usr/bin/env bash
# The index benchmark: builds the release preset's index_bench and runs it on one core (other
# work on the machine then disturbs it less). Needs root: it raises its descriptor limit.
# Usage: bash bench/run_index_bench.sh [core]   (default 2)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
usage() {
    cat <<'EOF'
usage: bash bench/run_index_bench.sh [CORE]

The index benchmark, built in the release preset and run pinned to one core (other work on
the machine then disturbs it less), as root: it raises its descriptor limit.

  CORE  the core to pin it to (default 2)
EOF
}
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
bash bench/build_release.sh index_bench
taskset -c "${1:-2}" build/release/bench/index_bench
