#!/usr/bin/env bash
# The journal benchmark: builds the release preset's daemon, then runs bench/journal_stdout.py
# in private mount and network namespaces, with a journald of its own. Needs root.
# Usage: bash bench/run_journal_bench.sh [BINARY]   (default: this build)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
usage() {
    cat <<'EOF'
usage: bash bench/run_journal_bench.sh [BINARY]

The journal benchmark: standard output into a journald of its own, against /dev/null, in
private mount and network namespaces, as root.

  BINARY  the daemon to measure (default build/release/src/flowscribe, built first; give
          another build, the previous main's say, to measure it)
EOF
}
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
bash bench/build_release.sh flowscribe
exec unshare -m -n python3 bench/journal_stdout.py "${1:-build/release/src/flowscribe}"
