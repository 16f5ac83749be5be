#!/usr/bin/env bash
# The container benchmark: builds the release preset (the daemon), then runs
# bench/container_bench.py, which needs root and runs in a private network namespace.
# Usage: bash bench/run_container_bench.sh [--binary PATH] [--repeats N] [--seconds S]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash bench/build_release.sh flowscribe
exec python3 bench/container_bench.py "$@"
