#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of
# seconds (default 5) on its seed corpus. Does nothing without clang or when
# the number of seconds is 0.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
if [ "$seconds" = "0" ] || ! command -v clang++ >/dev/null; then
  exit 0
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
shopt -s nullglob
status=0
for f in $(find . -path ./build -prune -o -name '*_fuzz.cpp' -print | sort); do
  name=$(basename "$f" .cpp)
  corpus=$(dirname "$f")/fuzz/$name
  exe=$(find build/fuzz -name "$name" -type f -executable | head -n 1)
  [ -n "$exe" ] || continue
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzzing $name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
