#!/bin/sh
# Compiler launcher of the "includes" preset: checks one source on its own,
# without generating code, and leaves an empty object file so that the build
# tool counts the step as done (the dependency file is written all the same).
out=
prev=
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
"$@" -fsyntax-only || exit
if [ -n "$out" ]; then : >"$out"; fi
