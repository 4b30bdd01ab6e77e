#!/usr/bin/env bash
# Writes and signs the manifest of a program folder:
#   scripts/sign-manifest.sh <folder> <Ed25519 private key (PEM)>
# SHA256SUMS lists every other regular file of the folder as sha256sum prints
# it ("<hex>  <path>", sorted by path in byte order), so `sha256sum -c
# SHA256SUMS` checks the folder too; SHA256SUMS.sig is its Ed25519 signature
# (64 raw bytes). The watchdog checks both with the public key built into it.
# The package build runs this on the staged files, after they are stripped.
set -euo pipefail
folder=$1
key=$2
fail() { echo "sign-manifest: $*" >&2; exit 1; }
[ -f "$folder/app-release" ] || fail "$folder is not a program folder (it has no app-release)"
[ -r "$key" ] || fail "cannot read the key $key"
cd "$folder"
rm -f SHA256SUMS SHA256SUMS.sig
# Only regular files and folders can be listed, under names sha256sum prints as they are.
odd=$(find . ! -type f ! -type d -printf '%P\n')
[ -z "$odd" ] || fail "only files and folders can be listed, not: $odd"
odd=$(find . -name '*\\*' -printf '%P\n'; find . -name '*
*' -printf '%P\n')
[ -z "$odd" ] || fail "names with a backslash or a line break cannot be listed: $odd"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r sha256sum -- >"$work/SHA256SUMS"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$work/SHA256SUMS" -out "$work/SHA256SUMS.sig"
openssl pkey -in "$key" -pubout -out "$work/public.pem"
openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin -in "$work/SHA256SUMS" \
    -sigfile "$work/SHA256SUMS.sig" >/dev/null || fail "the signature does not verify"
[ "$(stat -c %s "$work/SHA256SUMS.sig")" = 64 ] || fail "$key is not an Ed25519 key"
install -m 644 "$work/SHA256SUMS" "$work/SHA256SUMS.sig" .
