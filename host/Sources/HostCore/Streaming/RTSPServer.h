#pragma once
// The RTSP/1.0 listener on which a launched client negotiates its stream.
// One request per TCP connection: the request is read (at most 65,536 bytes,
// within 2.5 s), handed to the handler, answered, and the connection closed.
// Each request is logged as its method and target, both cut short (see
// Log::clipped); a stranger's (RTSPAnswer::stranger) a few at a time.
// At most 64 connections at once and 8 from one address; when full, the
// oldest connection still reading makes room for a newcomer. Out of file
// descriptors (or memory), the listener pauses for a second instead of
// failing. A listener that fails later is re-created every 3 s until it works.
//
// Threads: one thread, "rtsp", accepts, reads, parses, runs the deadlines,
// calls the handler and writes the answers, one thing at a time. It is a
// sequenced runner: the deadlines, the pause and the re-listening are its
// timers and fire on it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/Scheduler.h"

namespace tolvane {

struct RTSPRequest {
    std::string method;  // first token of the request line, as sent
    std::string target;  // second token (the URL)
    // Keys lower-cased, values trimmed of spaces and tabs; a later duplicate
    // replaces an earlier one.
    std::map<std::string, std::string> headers;
    // Everything after the head, not cut to Content-Length.
    std::string body;
    // The client's address; empty from the parser.
    std::optional<std::string> remoteIP;

    // The "cseq" header, or "0" when there is none.
    std::string cseq() const;
};

struct RTSPAnswer {
    std::string status;  // "200 OK"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The request came from someone other than the session's client: its
    // line goes through the server's address log (a few a minute from each
    // address group), not straight into the log.
    bool stranger = false;
};

class RTSPServer {
public:
    using Handler = std::function<RTSPAnswer(const RTSPRequest&)>;

    static constexpr std::size_t maxRequestBytes = 65536;
    static constexpr std::size_t receiveChunk = 8192;
    static constexpr common::Duration requestDeadline = std::chrono::milliseconds(2500);
    static constexpr common::Duration relistenDelay = std::chrono::seconds(3);
    static constexpr int maxConnections = 64;
    static constexpr int maxConnectionsPerAddress = 8;
    // How long accepting pauses when descriptors or memory run out.
    static constexpr common::Duration acceptPause = std::chrono::seconds(1);

    // Creates the listener on `port` (all addresses, IPv4 and IPv6). Throws
    // the system's error for the listener unchanged (std::system_error).
    // Port 0 picks a free port; port() then tells which.
    RTSPServer(std::uint16_t port, Handler handler, common::Scheduler& scheduler = common::systemScheduler());
    // Stops the thread and closes the listener and every connection.
    ~RTSPServer();
    RTSPServer(const RTSPServer&) = delete;
    RTSPServer& operator=(const RTSPServer&) = delete;

    // Starts accepting on the "rtsp" thread.
    void start();

    std::uint16_t port() const;
    // Connections accepted and not yet closed.
    int openConnections() const;

    // The lenient request parser. `final`: no more bytes will come, so a
    // request whose body is shorter than announced is taken as it is.
    static std::optional<RTSPRequest> parse(common::ByteView bytes, bool final);
    // The whole answer as it goes on the wire.
    static std::string format(const RTSPRequest& request, const RTSPAnswer& answer);
    // The address as text without port or scope; an IPv4-mapped IPv6 address
    // without its "::ffff:" prefix.
    static std::optional<std::string> describe(const void* sockaddrStorage);

    // Makes the current listener fail as a broken socket would (it is shut
    // down under the thread's feet); the normal failure path follows.
    void failListenerForTesting();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace tolvane
