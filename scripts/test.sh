#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh          the default build
#   scripts/test.sh asan     the same tests under AddressSanitizer + UBSan
# When clang's libFuzzer is present (and TOLVANE_FUZZ_SECONDS is not 0), every
# fuzz target also runs for a few seconds on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/install-deps.sh
scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)" --timeout 600
scripts/fuzz.sh "${TOLVANE_FUZZ_SECONDS:-5}"
