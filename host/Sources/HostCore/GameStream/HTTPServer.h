#pragma once
// The host's small HTTP/1.1 server: one listener on one TCP port, plain or
// TLS (1.2 or newer) with a required client certificate that is not checked
// against any authority -- the routes authorise a client by its fingerprint.
// At most 64 open connections and 8 from one address, one request per
// connection, 3 s to the first byte (or to the end of the TLS handshake),
// 10 s for the whole request, a head of at most 16384 bytes and a body of at
// most 65536 bytes. Admission follows ConnectionGate: when the server is
// full, a stranger's connection whose answer is written makes room, else an
// idle connection of the address that holds the most places; a few places
// stay for handshakes under way; and a connection whose TLS client
// certificate is paired is never dropped for another; a newcomer that finds no room, or whose address
// opens connections faster than it uses them, gets 503 (plain HTTP) or is
// closed (TLS). The handler gets the parsed request and a
// reply function; the reply sends the answer and closes the connection.
//
// The listener keeps itself alive: a busy port is reported through the
// server's ListenerWatch and tried again until it is free; any other failure
// is reported and the listener is re-created every 3 s until it works or the
// server is stopped.
//
// Threads: one accept thread per listener, named "http.<name>"; each
// connection is read and answered on the global pool (threads named
// "http.<name>" while they serve it), so handlers run concurrently. The
// listener's start, stop, failures and retries and the connections' read
// timeouts run on the server's "http.<name>" sequence (timers of it);
// start() and stop() wait for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/ListenerWatch.h"
#include "HostCore/GameStream/HTTPRequest.h"
#include "common/Scheduler.h"

namespace tolvane {

namespace platform {
class ServiceAdvertiser;
}
class ServerIdentity;

// How an HTTPServer is set up (see HTTPServer).
struct HTTPServerOptions {
    // Default: the system scheduler. Connections accepted before stop() run
    // to their end after it (their read timeouts and places are timers of
    // it), so a scheduler lent here outlives them, as the system's does.
    common::Scheduler* scheduler = nullptr;
    HostProblems* problems = nullptr;        // required: where a busy port is reported
    // Advertises the Bonjour name; without one nothing is advertised.
    std::shared_ptr<platform::ServiceAdvertiser> advertiser;
    common::Duration readTimeout = std::chrono::seconds(10);
    // The local address to listen on (numeric); empty: every address,
    // IPv6 and IPv4.
    std::string bindAddress;
    // Replaces the lookup of the process that holds a busy port.
    ListenerWatch::Lookup ownerLookup;
    // Connections open at once from one address.
    int maxConnectionsPerAddress = 8;
    // From acceptance to the first byte, or to the end of the TLS handshake.
    common::Duration openingTimeout = std::chrono::seconds(3);
    // Whether a client certificate (DER) belongs to a paired client; such a
    // connection keeps its place however full the server is. None: no
    // certificate counts as paired.
    std::function<bool(common::ByteView certDER)> isPaired = nullptr;
};

class HTTPServer {
public:
    // Sends the answer and closes the connection. Call it once, from any
    // thread, at any later time; further calls are ignored. Dropping every
    // copy without calling it closes the connection without an answer.
    using Reply = std::function<void(HTTPResponse)>;
    using Handler = std::function<void(HTTPRequest, Reply)>;

    static constexpr int maxConnections = 64;
    static constexpr common::Duration defaultReadTimeout = std::chrono::seconds(10);
    // After a failure, the listener is re-created this much later.
    static constexpr common::Duration retryDelay = std::chrono::seconds(3);
    // While the port is held by someone else, binding is tried this often.
    static constexpr common::Duration busyRetryDelay = std::chrono::seconds(1);
    // The DNS-SD service type advertised with a Bonjour name.
    static constexpr const char* serviceType = "_nvstream._tcp";

    using Options = HTTPServerOptions;

    // Prepares the listener (TLS settings when `identity` is given, and the
    // socket). Throws std::system_error when the socket cannot be made and
    // CertError when the identity cannot be used. Does not listen yet.
    HTTPServer(std::uint16_t port, const ServerIdentity* identity, std::string name,
               std::optional<std::string> bonjourName, Handler handler, Options options = {});
    // Stops the listener. Connections already accepted run to their end:
    // each holds what it uses of the server, and the handler (which may run
    // for them after this) holds its owner weakly.
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Starts listening (once).
    void start();
    // Stops listening for good; the port's problem is cleared.
    void stop();

    std::uint16_t port() const;
    // The port actually listened on (differs from port() only for port 0);
    // 0 while not listening.
    std::uint16_t boundPort() const;
    const std::string& name() const;
    bool isTLS() const;
    // Connections admitted and not yet finished.
    int openConnections() const;
    // Connections made since the start, each with its thread (and on TLS its
    // TLS object): one for each connection admitted, none for one refused.
    std::uint64_t connectionsMade() const;

    ListenerWatch& watch();
    ListenerWatch::State listenerState() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane
