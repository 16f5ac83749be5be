#!/usr/bin/env bash
# The owner-lookup benchmark: builds the release preset's procfs_bench and runs it. Needs root:
# the program makes a private network namespace of its own, so the host's network is left alone.
# Usage: bash bench/run_procfs_bench.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
usage() {
    cat <<'EOF'
usage: bash bench/run_procfs_bench.sh

The owner-lookup benchmark, built in the release preset and run as root in a private network
namespace of its own. It takes no options.
EOF
}
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
bash bench/build_release.sh procfs_bench
build/release/bench/procfs_bench
