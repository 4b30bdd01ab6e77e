#pragma once
// The host's one long-lived cryptographic identity: a self-signed RSA-2048
// certificate ("/CN=Korvel Host", SHA-256, 7300 days) and its private key. It
// is the local identity of every TLS listener, the server certificate that
// pairing hands out, and the key that signs pairing data.
//
// It lives in three files of the state directory, each 0600:
//   "cert.pem"      the certificate, PEM
//   "key.pem"       the RSA key, PEM, not encrypted
//   "identity.p12"  PKCS#12 of both, protected by the PKCS#12 passphrase
// The user's engine creates what is missing with the openssl tool; the
// login-window host (generate false) only reads what the installer copied.

#include <filesystem>
#include <string>

#include "HostCore/Core/X509.h"
#include "common/Bytes.h"
#include "common/Status.h"

namespace tolvane {

// What a TLS listener presents: the certificate and its private key, as
// imported from "identity.p12".
struct TLSIdentity {
    CertHandle certificate;
    KeyHandle privateKey;
};

class ServerIdentity {
public:
    // The PKCS#12 passphrase used unless the options say otherwise. An
    // existing "identity.p12" opens only with the value it was written with.
    static constexpr const char* defaultPKCS12Passphrase = "dovetrick";

    struct Options {
        // Every export and import of "identity.p12" uses this value.
        std::string pkcs12Passphrase = defaultPKCS12Passphrase;
        // The openssl tool, started directly (no shell).
        std::string opensslPath = "/usr/bin/openssl";
    };

    // Loads the identity from `directory`, creating missing files first when
    // `generate` is true. Throws std::filesystem::filesystem_error for a
    // missing (read-only) or unreadable file, std::system_error when openssl
    // cannot be started, and CertError otherwise.
    ServerIdentity(const std::filesystem::path& directory, bool generate);
    ServerIdentity(const std::filesystem::path& directory, bool generate, Options options);

    ServerIdentity(const ServerIdentity&) = delete;
    ServerIdentity& operator=(const ServerIdentity&) = delete;

    // The whole text of "cert.pem" as read.
    const std::string& certPEM() const { return certPEM_; }
    // The certificate's DER bytes (X509::derFromPEM of certPEM).
    const common::Bytes& certDER() const { return certDER_; }
    // Certificate and key for the TLS listeners.
    const TLSIdentity& identity() const { return identity_; }
    // The identity's RSA private key.
    const KeyHandle& privateKey() const { return identity_.privateKey; }

    // The certificate's signature bits (X509::signature), empty when the
    // certificate gives none. Computed on each call.
    common::Bytes certSignature() const;

    // RSA PKCS#1 v1.5 with SHA-256 over `message` (256 bytes for this key),
    // or a failure whose message reads as CertError::crypto's ("crypto
    // error: <OpenSSL's text>"). Safe from many threads at once.
    common::StatusOr<common::Bytes> sign(common::ByteView message) const;

private:
    std::string certPEM_;
    common::Bytes certDER_;
    TLSIdentity identity_;
};

}  // namespace tolvane
