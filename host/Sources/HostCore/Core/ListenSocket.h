#pragma once
// A TCP listening socket and the I/O loop that takes its connections, for
// the host's own servers. The owner decides what a failure means and when to
// try again; this holds the socket, binds, takes connections and stops.
//
// ConnectionGate is the admission policy every listener shares, so that no
// single address can crowd paired clients out: a few connections per
// address, a short time to the first byte (or the end of the TLS
// handshake), a limit on connections an address opens without ever sending
// a request, and when the listener is full a newcomer makes room by taking
// the place of an idle connection of the address that holds the most.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "common/IoLoop.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {

// The address text of the other end of a connected socket (an IPv4-mapped
// IPv6 address as plain IPv4, no scope); empty when unknown.
std::string peerAddressOf(int fd);

// Closes a descriptor the accept loop took.
void closeAccepted(int fd);

// For a connection whose answer is sent and whose write side is shut: reads
// and drops what the client still sends until it closes, `maxBytes` have
// come, `limit` has passed or `cancelled` holds, so that closing with unread
// bytes does not reset the answer away.
void drainUntilClosed(int fd, std::chrono::milliseconds limit, std::size_t maxBytes,
                      const std::function<bool()>& cancelled = {});

class ListenSocket {
public:
    int fd = -1;

    ListenSocket() = default;
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;
    // Stops serving and closes the socket.
    ~ListenSocket();

    // Makes the socket: IPv6 that takes IPv4 too, or IPv4 when `bindAddress`
    // is an IPv4 address or the machine has no IPv6. Throws
    // std::system_error.
    void open(const std::string& bindAddress);
    // 0, or the errno of bind or listen (EINVAL for an address that parses
    // as neither family).
    int bindAndListen(std::uint16_t port, const std::string& bindAddress, int backlog);
    // The bound port, 0 when unknown.
    std::uint16_t localPort() const;

    // Takes connections on an I/O loop of its own, a thread named
    // `threadName`, until stop(). `accepted` gets each new descriptor and
    // returns false when the owner is gone (having closed it); `failed`
    // hears why the socket cannot serve any more. Either ends the taking.
    // Running out of descriptors or memory pauses for 100 ms.
    void serve(const std::string& threadName, std::function<bool(int)> accepted,
               std::function<void(std::error_code)> failed);
    // Ends the loop and waits for it (from the loop itself, lets it go).
    void stop();

private:
    void acceptOne();

    std::function<bool(int)> accepted_;
    std::function<void(std::error_code)> failed_;
    common::IoLoop::Watch watch_;
    common::Timer pause_;
    common::SequenceChecker onLoop_{common::SequenceChecker::detached};  // acceptOne runs on loop_ alone
    // Declared last, it ends first: nothing runs on it once it is gone.
    std::unique_ptr<common::IoLoop> loop_;
};

struct ConnectionLimits {
    // Connections open at once.
    int total = 64;
    // Connections open at once from one address.
    int perAddress = 8;
    // From acceptance to the first request byte, or to the end of the TLS
    // handshake on a TLS listener.
    common::Duration opening = std::chrono::seconds(3);
    // A new connection keeps its place this long before another may take
    // it: time for a client to finish its TLS handshake and be known.
    common::Duration grace = std::chrono::milliseconds(200);
    // Connections an address may open that have neither sent a whole
    // request nor presented a paired certificate: at most `acceptBurst` at
    // once, given back at `acceptsPerSecond`. Connections that do either
    // give theirs back at once.
    int acceptBurst = 4;
    double acceptsPerSecond = 0.5;
    // Places that connections past their opening (TLS handshake done, or
    // first byte) never fill: kept for handshakes under way, so that a
    // crowd's whole requests cannot keep a paired client from starting its.
    int openingReserve = 4;
};

// The address a connection counts against: an IPv4 address whole, an IPv6
// address by its /64 (one subscriber's network), anything else as it is.
std::string admissionGroup(const std::string& address);

// Admits a listener's connections. Thread-safe.
//
// When the listener is full, a newcomer takes the place of the oldest
// stranger's connection that has been answered (its answer is written; it
// lingers only so that the client sees the whole answer), else of the
// oldest idle connection (no whole request yet, past its grace, not paired)
// of the address that holds the most places, provided that address holds
// more than the newcomer's own and at least its share (the places over the
// addresses present); a newcomer whose address is already at its limit
// takes the place of that address's own oldest answered or idle connection.
// Otherwise it is refused. Connections past their opening leave
// `openingReserve` places to those still opening: one that gets past its
// opening when they would fill them makes room the same way, or, unless it
// is paired, is dropped itself. A connection that presented a paired certificate is never
// dropped to make room, and for ten minutes after, a newcomer from its
// address need not wait for the grace of other addresses' connections, and its
// connections still in their TLS handshake are not dropped for another
// address's newcomer. Refusals and drops are logged, at most a line a
// minute per kind. The opening limits are timers of a sequence of the
// gate's own (on the global pool and the given scheduler); a limit due after
// the gate is gone drops nothing.
class ConnectionGate {
public:
    struct State;

    // A connection's place; destroying it frees the place. Used by one
    // thread at a time (the connection's).
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // The client has started talking (first byte, or TLS handshake done):
        // the opening limit no longer applies. Returns what must be dropped
        // to keep the places of connections still opening (another
        // connection, or this one); the caller runs it once it holds no
        // lock of its connection.
        [[nodiscard]] std::function<void()> opened();
        // A whole request has arrived: the connection is no longer dropped
        // to make room for others.
        void busy();
        // Its answer is written: unless paired, it may give its place to a
        // newcomer at once.
        void answered();
        // The client presented a certificate of a paired client: the
        // connection is never dropped to make room for others, and its
        // address is known as a paired client's for a while. Returns what
        // must be dropped, as opened() does (never this connection).
        [[nodiscard]] std::function<void()> paired();

    private:
        friend class ConnectionGate;
        Slot(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_;
        common::Timer opening_;
    };

    // Address groups whose allowance is remembered; past them the full ones
    // are forgotten, then the eighth closest to full, never all.
    static constexpr std::size_t maxAllowances = 4096;

    // `name` and `category` label the gate's log lines.
    ConnectionGate(ConnectionLimits limits, common::Scheduler& scheduler, std::string name = "listener",
                   std::string category = "net");
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // A place for a new connection from `address`, or nothing when it is
    // refused (see the class). `drop` ends the connection from any thread;
    // it is called at most once, when the connection overstays its opening
    // or makes room for a newer one (its place is already free then).
    std::unique_ptr<Slot> admit(const std::string& address, std::function<void()> drop);

    const ConnectionLimits& limits() const;
    int open() const;
    // Connections open from the group of `address` (see admissionGroup).
    int openFrom(const std::string& address) const;
    // Connections dropped to make room or for a slow opening, so far.
    std::uint64_t dropped() const;
    // Connections refused, so far: `rateLimited` those of an address over
    // its opening limit, `full` those that found no place.
    struct Refusals {
        std::uint64_t rateLimited = 0;
        std::uint64_t full = 0;
    };
    Refusals refused() const;

private:
    std::shared_ptr<State> state_;
    // Where the opening limits run out. Declared last, it goes first: a
    // limit due after the gate is gone is dropped.
    common::Sequence sequence_;
};

// The drop of a connection admitted before it is made: a server asks the
// gate first, with drop() as the connection's drop, makes the connection (its
// thread, its timers, its TLS object) only when it gets a place, and then
// attaches what ends it. A drop that comes before the attachment ends the
// connection as it is attached. Thread-safe; copies share one target.
class LateDrop {
public:
    LateDrop();
    // For ConnectionGate::admit: ends the attached connection, from any thread.
    std::function<void()> drop() const;
    // `cancel` ends the connection from any thread; it runs here when the
    // drop came first.
    void attach(std::function<void()> cancel);

private:
    struct Target;
    std::shared_ptr<Target> target_;
};

// Serves `l` for an owner held weakly: Owner::accepted(fd) takes each
// connection and Owner::failed(l, error) hears a failure; once the owner is
// gone, the loop closes what it took and stops taking. When the loop cannot
// start (no thread, no descriptor for its wake), returns why: the socket is
// then bound and listening with nobody taking its connections, and the owner
// gives its port back at once (drops the socket) and reports it as it would
// a failure of the loop.
template <class Owner, class Socket>
[[nodiscard]] std::error_code acceptFor(const std::weak_ptr<Owner>& weak, const std::shared_ptr<Socket>& l,
                                        const std::string& threadName) {
    try {
        l->serve(
            threadName,
            [weak](int fd) {
                bool taken = false;
                common::bindWeak(weak, [&](Owner* self) {
                    self->accepted(fd);
                    taken = true;
                })();
                if (!taken) closeAccepted(fd);
                return taken;
            },
            [weak, socket = std::weak_ptr<Socket>(l)](std::error_code error) {
                if (auto s = socket.lock())
                    common::bindWeak(weak, [&s](Owner* self, std::error_code e) { self->failed(s, e); })(error);
            });
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

}  // namespace tolvane
