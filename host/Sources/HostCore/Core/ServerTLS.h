#pragma once
// The TLS side that every listener of the host shares: the server identity as
// the local certificate, TLS 1.2 or newer, a client certificate required but
// taken from anyone (the listener authorises a client by its fingerprint),
// no session resumption so that each connection shows its certificate.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

// A warning that a flood could repeat without end (failed TLS handshakes,
// refused certificates): the first is logged at once, later ones at most
// once per interval, with how many were not logged since the last line.
class RateLimitedWarning {
public:
    static constexpr common::Duration defaultInterval = std::chrono::seconds(60);

    RateLimitedWarning(std::string category, const common::Clock& clock,
                       common::Duration interval = defaultInterval);
    // Logs `line` now, or counts it for the next line.
    void warn(const std::string& line);
    // Lines not logged so far (since the last one that was).
    std::uint64_t held() const;

private:
    const std::string category_;
    const common::Clock& clock_;
    const common::Duration interval_;
    mutable std::mutex lock_;
    std::optional<common::SteadyTime> next_;
    std::uint64_t held_ = 0;
};

}  // namespace tolvane
