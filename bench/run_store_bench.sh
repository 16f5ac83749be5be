#!/usr/bin/env bash
# The central store's ingest benchmark: runs bench/store_throughput.py, which needs root and
# does its work in private namespaces.
# Usage: bash bench/run_store_bench.sh [--rates 10k,50k,70k] [--seconds S] [--designs a,b,...]
# (bash bench/run_store_bench.sh --help lists every option.)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
# --help before anything is built or installed.
case "${1:-}" in -h | --help) exec python3 bench/store_throughput.py --help ;; esac
exec python3 bench/store_throughput.py "$@"
