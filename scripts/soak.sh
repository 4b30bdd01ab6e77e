#!/usr/bin/env bash
# Memory soak: runs the host program headless on free ports with private
# folders, a private Xvfb (the picture it captures, where a square keeps
# moving so that every frame has a change to encode) and a private sound
# server, drives N streaming sessions against it one after another (launch,
# RTSP, control start, a few seconds of 1080p60 H.264 video received,
# cancel) and prints the host's resident memory (VmRSS) and thread count
# after each. Fails when memory after the last session exceeds memory after
# the first by more than the margin, or when threads at the end exceed the most
# of the first half of the sessions (pools may reach their kept size in any early one).
#
#   scripts/soak.sh [preset] [SoakClient options]
#     preset: default (the default), asan or ci (a sanitizer build: the host
#             then also checks for leaks when it exits; memory figures of a
#             sanitizer build are not comparable and the margin is lifted)
#     options: --sessions N (20) --seconds S (4) --margin-mb M (10)
#              --settle S (2) --mode WxHxFPS (1920x1080x60) --bitrate KBPS
#              --no-x (the test pattern instead of an X server)
#              --plain-client (only what a session needs, not a client's
#              periodic traffic) --pointer-hz N (pointer moves)
#              --cpu still|changing --measure S (one session; the host's
#              processor time instead of memory)
#              --env NAME=value ... (extra host environment; last)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
case "${1:-}" in default|asan|ci) preset=$1; shift ;; esac
cmake --preset "$preset" >/dev/null
nice cmake --build "build/$preset" --target Tolvane SoakClient -j3 >/dev/null
extra=()
if [[ $preset != default ]]; then
  extra=(--margin-mb 100000)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/cmake/sanitizers/lsan.supp:print_suppressions=0}"
fi
exec "build/$preset/bin/SoakClient" --host "build/$preset/bin/Tolvane" "${extra[@]}" "$@"
