#!/usr/bin/env bash
# The sender benchmark: builds the release preset (the daemon and bench/sender_cost), then runs
# bench/sender_bench.py, which needs root and does each run in a private network namespace.
# Usage: bash bench/run_sender_bench.sh [--binary NAME=PATH]... [--repeats N] [--flows N]
#            [--packets N]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash bench/build_release.sh flowscribe sender_cost
exec python3 bench/sender_bench.py "$@"
