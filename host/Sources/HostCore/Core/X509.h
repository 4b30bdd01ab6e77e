#pragma once
// Reading certificates: PEM to DER, the DER walk that finds a certificate's
// signature, the client fingerprint, the public key and RSA signature checks.
// Everything here is stateless and may be called from any thread.
//
// The client fingerprint -- the SHA-256 of a certificate's DER bytes as 64
// lower-case hex characters -- is the one key by which the host recognises a
// client everywhere (paired list, HTTPS routes, file server, remote access).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"

// OpenSSL's own types, declared so that handles can pass through headers
// without pulling OpenSSL in. Only .cpp files look inside them.
struct evp_pkey_st;
struct x509_st;

namespace tolvane {

// An OpenSSL key (EVP_PKEY), shared; nobody changes it once it is made.
using KeyHandle = std::shared_ptr<evp_pkey_st>;
// An OpenSSL certificate (X509), shared and never changed.
using CertHandle = std::shared_ptr<x509_st>;

namespace X509 {

// The DER bytes of a PEM text: every line that starts with "-----" is
// dropped, the rest is joined and decoded as Base64, skipping characters
// outside the Base64 alphabet (carriage returns, blanks). Nothing when what
// remains is not valid Base64 (length or padding). Meant for one certificate:
// the bodies of several blocks would be joined.
std::optional<common::Bytes> derFromPEM(std::string_view pem);

// One DER element header.
struct TLV {
    std::uint8_t tag;
    std::size_t contentStart;
    std::size_t length;
};
// The header of the element at `pos`: one tag byte (no multi-byte tags), a
// short length or 1 to 4 big-endian length bytes (non-minimal forms taken);
// nothing when the header or the content runs past the end of `bytes`, or for
// the indefinite form.
std::optional<TLV> readTLV(common::ByteView bytes, std::size_t pos);

// The signature value of a DER certificate: the content of the third element
// of the outer SEQUENCE, which must be a BIT STRING of two bytes or more,
// without its unused-bits byte. Bytes after the outer element are ignored.
std::optional<common::Bytes> signature(common::ByteView der);

// SHA-256 of the bytes exactly as given, as 64 lower-case hex characters.
std::string fingerprint(common::ByteView der);

// The public key of a DER certificate; null when the bytes are not a
// certificate or the key cannot be had.
KeyHandle publicKey(common::ByteView der);

// True only when `der` is a certificate with an RSA key and `signature` is a
// valid PKCS#1 v1.5 SHA-256 signature of `message` under it. Never throws.
bool verify(common::ByteView der, common::ByteView message, common::ByteView signature);

}  // namespace X509
}  // namespace tolvane
