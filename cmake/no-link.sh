#!/bin/sh
# Linker launcher of the "includes" preset: its objects hold no code, so
# nothing is linked; an empty output stands for the program or library.
out=
prev=
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
if [ -n "$out" ]; then : >"$out"; fi
