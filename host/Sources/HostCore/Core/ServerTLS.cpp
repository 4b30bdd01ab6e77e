/*
 * Builds the TLS context that listeners use and, once a connection stands, turns the client's
 * certificate into its fingerprint. The handshake turns no certificate away for its issuer or
 * dates, so a listener has to judge the result of peerFingerprint before it serves the client.
 */
#include "HostCore/Core/ServerTLS.h"

#include <utility>

#include "HostCore/Core/CertError.h"
#include "HostCore/Core/ServerIdentity.h"
#include "common/Log.h"
#include "common/Ossl.h"

namespace tolvane::ServerTLS {

namespace {

// Returning 1 lets the handshake go on whatever the chain check found, so a self-signed client
// certificate gets through.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

ssl_ctx_st* makeContext(const ServerIdentity& identity) {
    using common::ossl::errorText;
    common::ossl::SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw CertError::crypto("TLS context: " + errorText());
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx.get(), identity.identity().certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), identity.identity().privateKey.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw CertError::crypto("TLS identity: " + errorText());
    }
    // Ask for the client's certificate and insist on one, but take any: the
    // listener decides by its fingerprint.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
    // Every connection presents its certificate afresh.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // With the cache off the server stores no session; this option covers stateless tickets, which
    // need no storage on the server.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // Until this release, a throw above frees the context; from here on the caller must.
    return ctx.release();
}

std::optional<std::string> peerFingerprint(const ssl_st* ssl) {
    if (!ssl) return std::nullopt;
    ::X509* peer = SSL_get0_peer_certificate(ssl);
    if (!peer) return std::nullopt;
    // The first call, with no buffer, only measures. The second writes and moves its pointer past
    // the end, so it gets the copy p.
    const int len = i2d_X509(peer, nullptr);
    if (len <= 0) return std::nullopt;
    common::Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(peer, &p);
    return X509::fingerprint(der);
}

}  // namespace tolvane::ServerTLS
