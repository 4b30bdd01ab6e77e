#!/usr/bin/env bash
# Writes and signs the manifest of an application folder:
#   scripts/sign-manifest.sh <folder> <Ed25519 private key (PEM)>
# Contents/_CodeSignature/Manifest lists every regular file of the folder as
# sha256sum prints it ("<hex>  <path>", sorted by path in byte order);
# Contents/_CodeSignature/Manifest.sig is its Ed25519 signature (64 raw
# bytes). The watchdog checks both with the public key built into it. The
# package build runs this on the staged files, after they are stripped.
set -euo pipefail
app=$1
key=$2
fail() { echo "sign-manifest: $*" >&2; exit 1; }
[ -d "$app/Contents" ] || fail "$app is not an application folder"
[ -r "$key" ] || fail "cannot read the key $key"
cd "$app"
rm -rf Contents/_CodeSignature
# Only regular files and folders can be listed, under names sha256sum prints as they are.
odd=$(find . ! -type f ! -type d -printf '%P\n')
[ -z "$odd" ] || fail "only files and folders can be listed, not: $odd"
odd=$(find . -name '*\\*' -printf '%P\n'; find . -name '*
*' -printf '%P\n')
[ -z "$odd" ] || fail "names with a backslash or a line break cannot be listed: $odd"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r sha256sum -- >"$work/Manifest"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$work/Manifest" -out "$work/Manifest.sig"
openssl pkey -in "$key" -pubout -out "$work/public.pem"
openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin -in "$work/Manifest" \
    -sigfile "$work/Manifest.sig" >/dev/null || fail "the signature does not verify"
[ "$(stat -c %s "$work/Manifest.sig")" = 64 ] || fail "$key is not an Ed25519 key"
mkdir -m 755 Contents/_CodeSignature
install -m 644 "$work/Manifest" "$work/Manifest.sig" Contents/_CodeSignature/
