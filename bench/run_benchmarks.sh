#!/usr/bin/env bash
# Runs the benchmark driver; see run_benchmarks.py for the settings.
#   bench/run_benchmarks.sh [BUILD_DIR]      (QUICK=1 for a smoke run)
set -euo pipefail
if ! command -v python3 >/dev/null 2>&1; then
    apt-get update && apt-get install -y python3
fi
exec python3 "$(cd "$(dirname "$0")" && pwd)/run_benchmarks.py" "$@"
