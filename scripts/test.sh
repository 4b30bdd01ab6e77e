#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. CI runs this.
#   scripts/test.sh           one clang build with AddressSanitizer + UBSan
#                             (the "ci" preset): every test, the seed corpus
#                             of every fuzz target, then the fuzz targets
#                             themselves for TOLVANE_FUZZ_SECONDS in all
#                             (default 60; 0 skips them). Without clang: the
#                             "asan" preset (gcc) and no fuzzing.
#   scripts/test.sh <preset>  the tests of another preset: default, asan, tsan
# The optimised build is not part of this run: compiling everything a second
# time costs more than the whole sanitizer build's tests; scripts/run-host.sh
# and the default preset build it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ci}
scripts/install-deps.sh
if [ "$preset" = "ci" ] && ! command -v clang++ >/dev/null; then
  preset=asan
fi
scripts/build.sh "$preset"
status=0
ctest --preset "$preset" -j "$(nproc)" --timeout 600 || status=1
if [ "$preset" = "ci" ]; then
  scripts/fuzz.sh "${TOLVANE_FUZZ_SECONDS:-60}" ci || status=1
fi
exit $status
