#!/usr/bin/env bash
# Checks that every source compiles on its own, as the default preset builds
# it: the ci preset's unity batches put several sources in one file, where a
# header one of them forgot can come from the one before it.
#   scripts/check-includes.sh [build-dir]
# Each source is read by clang without generating code (the "includes"
# preset). Sources whose object a build dir without unity batches already
# holds (the default preset's, given as build-dir) were compiled on their own
# there and are passed over.
set -euo pipefail
cd "$(dirname "$0")/.."
done_dir=${1:+$(realpath "$1")}
cmake --preset includes >/dev/null
cd build/includes
mapfile -t objects < <(ninja -t targets all | sed -n 's/^\([^/][^:]*\.o\): .*/\1/p')
todo=()
for o in "${objects[@]}"; do
  if [ -n "$done_dir" ] && [ -s "$done_dir/$o" ]; then continue; fi
  todo+=("$o")
done
echo "includes: ${#todo[@]} of ${#objects[@]} sources to check"
ninja -k 0 -j "$(nproc)" "${todo[@]}" >build.log 2>&1 || {
  grep -A20 '^FAILED' build.log >&2
  echo "includes: a source does not compile on its own (above; build/includes/build.log)" >&2
  exit 1
}
echo "includes: every source compiles on its own"
