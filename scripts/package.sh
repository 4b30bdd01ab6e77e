#!/usr/bin/env bash
# Builds the Debian package build/<preset>/package/out/korvel_<version>_amd64.deb
# and checks it with lintian; prints the package's path last.
#   scripts/package.sh            from the release preset
#   scripts/package.sh <preset>   from another preset's build (the tests
#                                 package the sanitizer build they already have)
# CPack's DEB generator makes the package from the project's install rules;
# dpkg-shlibdeps computes its dependencies.
#
# The application folder's manifest is signed with the Ed25519 private key
# (PEM) whose path KORVEL_MANIFEST_KEY names; its public half is built into
# the package's watchdog, which opens only an app that matches the manifest.
# Without KORVEL_MANIFEST_KEY (developer and CI builds) a throwaway key pair is
# made for this one build and dropped afterwards: that package's watchdog
# trusts that package only.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
scripts/install-deps.sh >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=${KORVEL_MANIFEST_KEY:-}
if [ -z "$key" ]; then
  key=$work/manifest-key.pem
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$key")
  echo "package: no KORVEL_MANIFEST_KEY given; signing with a throwaway key made for this build" >&2
fi
# The raw public key is the last 32 bytes of its DER form (12 bytes of
# algorithm header, 302a300506032b6570032100, before it).
der=$(openssl pkey -in "$key" -pubout -outform DER | od -An -v -tx1 | tr -d ' \n')
case "$der" in
  302a300506032b6570032100*) ;;
  *) echo "package: $key is not an Ed25519 private key" >&2; exit 1 ;;
esac
public=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0)
echo "package: the watchdog trusts the manifest key $public" >&2
cmake --preset "$preset" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DKORVEL_MANIFEST_PUBLIC_KEY="$public" >/dev/null
# With the tests, ReservedPorts too: the package check starts the host through it.
targets="KorvelApp KorvelIconFiles ManifestCheck"
grep -q '^TOLVANE_TESTS:BOOL=ON' "build/$preset/CMakeCache.txt" && targets="$targets ReservedPorts"
# shellcheck disable=SC2086
cmake --build --preset "$preset" -j "$(nproc)" --target $targets >&2
build=build/$preset
rm -rf "$build/package/out"
(cd "$build" && KORVEL_MANIFEST_KEY=$(realpath "$key") cpack --config CPackConfig.cmake >/dev/null)
deb=$(ls "$build"/package/out/korvel_*_amd64.deb)
# Errors fail the build. A sanitizer build is not what ships: its
# instrumented programs draw warnings of their own, which are left out.
lintian --fail-on error --tag-display-limit 0 "$deb" >&2
echo "$deb"
