#!/usr/bin/env bash
# The central store's benchmark: builds the release preset's daemon, then runs
# bench/store_throughput.py, which needs root and does its work in private namespaces.
# Usage: bash bench/run_store_bench.sh [--rates 1k,10k,30k] [--seconds S] [--variants a,b,...]
# (bash bench/run_store_bench.sh --help lists every option.)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash bench/build_release.sh flowscribe
exec python3 bench/store_throughput.py "$@"
