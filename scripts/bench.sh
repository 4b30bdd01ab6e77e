#!/usr/bin/env bash
# Builds every benchmark and runs them; prints throughputs and the ratios
# against the reference implementations measured in the same run.
#   scripts/bench.sh            all benchmarks
#   scripts/bench.sh <regex>    only those whose name matches
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build build/default --target benchmarks -j "$(nproc)"
find build/default -name '*_bench' -type f -executable | sort | while read -r bench; do
  echo "== ${bench##*/}"
  "$bench" --benchmark_filter="${1:-.}"
done
