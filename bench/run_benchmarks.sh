#!/usr/bin/env bash
# Runs the benchmark driver; see run_benchmarks.py for the settings.
#   bench/run_benchmarks.sh [BUILD_DIR]      (QUICK=1 for a smoke run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/packages.sh"
need_packages python3
exec python3 "$here/run_benchmarks.py" "$@"
