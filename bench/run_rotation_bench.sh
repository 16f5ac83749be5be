#!/usr/bin/env bash
# The rotation benchmark: builds the release preset's daemon, then runs bench/rotation_loss.py
# in a private network namespace, for each NAME=BINARY=LOGROTATE given (default: this build
# with the packaged logrotate file). Needs root.
# Usage: bash bench/run_rotation_bench.sh [--rounds N] [--dir DIR] [NAME=BINARY=LOGROTATE...]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
# --help before anything is built or installed.
case "${1:-}" in -h | --help) exec python3 bench/rotation_loss.py --help ;; esac
bash bench/build_release.sh flowscribe
runs=()
for argument in "$@"; do
    [[ "$argument" == *=*=* ]] && runs+=("$argument")
done
if [ ${#runs[@]} -eq 0 ]; then
    set -- "$@" "release=build/release/src/flowscribe=packaging/flowscribe.logrotate"
fi
exec unshare -n python3 bench/rotation_loss.py "$@"
