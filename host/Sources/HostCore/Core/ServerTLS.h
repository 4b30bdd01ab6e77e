#pragma once
// The TLS side that every listener of the host shares: the server identity as
// the local certificate, TLS 1.2 or newer, a client certificate required but
// taken from anyone (the listener authorises a client by its fingerprint),
// no session resumption so that each connection shows its certificate.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "HostCore/Core/RateLimitedWarning.h"
#include "HostCore/Core/X509.h"
#include "common/Clock.h"

struct ssl_ctx_st;
struct ssl_st;

namespace tolvane {

class ServerIdentity;

namespace ServerTLS {

// A new server context owned by the caller (free it with SSL_CTX_free).
// Throws CertError when the identity cannot be used.
ssl_ctx_st* makeContext(const ServerIdentity& identity);

// The client fingerprint of the peer's certificate on an established
// connection; nothing without one.
std::optional<std::string> peerFingerprint(const ssl_st* ssl);

}  // namespace ServerTLS

}  // namespace tolvane
