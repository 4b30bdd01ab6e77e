#!/usr/bin/env bash
# Builds the Debian package build/<preset>/package/out/korvel_<version>_amd64.deb
# and checks it with lintian; prints the package's path last.
#   scripts/package.sh            from the release preset
#   scripts/package.sh <preset>   from another preset's build (the tests
#                                 package the sanitizer build they already have)
# CPack's DEB generator makes the package from the project's install rules;
# dpkg-shlibdeps computes its dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
scripts/install-deps.sh >&2
cmake --preset "$preset" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target KorvelApp KorvelIconFiles >&2
build=build/$preset
rm -rf "$build/package/out"
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
deb=$(ls "$build"/package/out/korvel_*_amd64.deb)
# Errors fail the build. A sanitizer build is not what ships: its
# instrumented programs draw warnings of their own, which are left out.
lintian --fail-on error --tag-display-limit 0 "$deb" >&2
echo "$deb"
