#!/usr/bin/env bash
# The busy-host benchmark: builds the release preset (the daemon and the generators), then runs
# bench/busy_host_bench.py, which needs root and runs each case in a private network namespace.
# Usage: bash bench/run_busy_host_bench.sh [--binary NAME=PATH]... [--scenario NAME]...
#            [--load N[xM]] [--seconds S] [--repeats N] [--wait S]
# (bash bench/run_busy_host_bench.sh --help lists every option.)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
# --help before anything is built or installed.
case "${1:-}" in -h | --help) exec python3 bench/busy_host_bench.py --help ;; esac
bash bench/build_release.sh flowscribe flow_generator busy_generator
exec python3 bench/busy_host_bench.py "$@"
