#!/usr/bin/env bash
# The event benchmark: builds the release preset (the daemon and bench/flow_generator), then
# runs bench/event_bench.py, which needs root and does its work in a private network namespace.
# Usage: bash bench/run_event_bench.sh [--binary NAME=PATH]... [--mode fwd|local|tcp]
#            [--rates 25k,50k,...] [--duration S] [--repeats N] [--long] [--no-peer]
# (bash bench/run_event_bench.sh --help lists every option.)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
# --help before anything is built or installed.
case "${1:-}" in -h | --help) exec python3 bench/event_bench.py --help ;; esac
bash bench/build_release.sh flowscribe flow_generator
exec python3 bench/event_bench.py "$@"
