#!/usr/bin/env bash
# Runs every libFuzzer target on its seed corpus, several at once, within a
# fixed total time.
#   scripts/fuzz.sh [seconds] [preset]
# seconds: the whole run's budget in wall-clock seconds (default 60), shared
#   out so that each target gets budget / rounds seconds (at least 1), where
#   the targets run in rounds of `jobs`; 0 runs nothing.
# preset: the build holding the targets, "fuzz" (default; built here) or
#   "ci" (already built by scripts/test.sh).
# Does nothing without clang. TOLVANE_FUZZ_JOBS sets how many run at once
# (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${1:-60}
preset=${2:-fuzz}
if [ "$budget" = "0" ] || ! command -v clang++ >/dev/null; then
  exit 0
fi
if [ "$preset" = "fuzz" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$(nproc)"
fi
build=build/$preset
jobs=${TOLVANE_FUZZ_JOBS:-$(nproc)}

targets=()
for f in $(find . -path ./build -prune -o -name '*_fuzz.cpp' -print | sort); do
  name=$(basename "$f" .cpp)
  exe=$(find "$build" -name "$name" -type f -executable | head -n 1)
  [ -n "$exe" ] && targets+=("$exe:$(dirname "$f")/fuzz/$name")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build" >&2; exit 1; }
# The targets run in rounds of $jobs; the rounds share the budget, so the
# whole run stays within it however many targets there are.
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
seconds=$(( budget / rounds ))
[ "$seconds" -ge 1 ] || seconds=1
echo "fuzzing ${#targets[@]} targets, ${seconds}s each, $jobs at a time"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_one() {
  local exe=${1%%:*} corpus=${1#*:} name work
  name=$(basename "$exe")
  work=$logs/$name.corpus
  mkdir -p "$work"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  # A target's dictionary (the words of its input) lies beside its corpus.
  local dict=()
  [ -f "$corpus.dict" ] && dict=(-dict="$corpus.dict")
  if "$exe" -max_total_time="$seconds" -timeout=30 -print_final_stats=0 "${dict[@]}" "$work" >"$logs/$name.log" 2>&1; then
    echo "fuzzed $name: no finding"
  else
    echo "fuzzed $name: FAILED"
    tail -n 40 "$logs/$name.log"
    return 1
  fi
}

status=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
