#!/usr/bin/env bash
# The central store over a fleet's day: runs bench/store_queries.py, which needs root and about
# 45 GB free in /var/tmp for 100 million rows (its cluster is removed at the end).
# Usage: bash bench/run_store_queries.sh [--rows 100e6] [--hosts 50] [--workers 4]
# (bash bench/run_store_queries.sh --help lists every option.)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
# --help before anything is built or installed.
case "${1:-}" in -h | --help) exec python3 bench/store_queries.py --help ;; esac
exec python3 bench/store_queries.py "$@"
