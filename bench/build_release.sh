#!/usr/bin/env bash
# What every benchmark runner does first: installs what the benchmarks need, then builds the
# given targets of the release preset (build/release).
# Usage: bash bench/build_release.sh TARGET...
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash scripts/install-deps bench
cmake --preset release >/dev/null
cmake --build --preset release --target "$@"
