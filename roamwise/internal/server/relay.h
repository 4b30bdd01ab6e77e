#pragma once
// The relay: each side of a session allocates it with the session ticket
// the rendezvous gave it, is bound to the address and socket its allocation
// came from, and from then on every relay data datagram of the session is
// passed to the other side unchanged, under a per-session rate cap. Peer
// packets are encrypted end to end; the relay reads only the session id in
// front of them.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Bytes.h"
#include "common/Clock.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/server/udp.h"

namespace roamwise::server {

class Server;

// The relay's counters (the developer statistics route shows them).
struct RelayStats {
    int ActiveSessions = 0;           // "active_sessions": sessions in the table
    std::int64_t EndedSessions = 0;   // "ended_sessions"
    std::int64_t BytesRelayed = 0;    // "bytes_relayed", since start
    std::int64_t Packets = 0;         // "packets": sum over the sessions in the table
    std::int64_t DroppedOverCap = 0;  // "dropped_over_cap": sum over the sessions in the table
    std::int64_t CanaryHits = 0;      // "canary_hits"
    std::int64_t SessionsRefused = 0; // "sessions_refused"
};
gocompat::json::Value ToJSON(const RelayStats& s);

using SessionID = std::array<std::uint8_t, 16>;

struct Endpoint {
    UDPConn* conn = nullptr;
    Addr addr;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct RelaySession {
    SessionID id{};
    std::string account;
    std::string pair;           // account/smaller device/larger device
    std::int64_t issued = 0;    // ticket issue time, Unix ms
    std::int64_t exp = 0;       // ticket expiry, Unix seconds
    std::array<std::string, 2> devices;  // [the allocating device, its peer]
    std::array<Endpoint, 2> ends;
    std::array<bool, 2> bound{};
    common::SteadyTime last{};  // creation or last forwarded datagram
    double tokens = 0;          // rate-cap bucket, bytes
    common::SteadyTime refill{};
    std::uint64_t made = 0;     // creation order
    bool live = false;          // the pair's live session
    std::atomic<std::int64_t> bytes{0}, packets{0}, dropped{0};
};

struct EndKey {
    Endpoint end;
    SessionID sid{};
    friend bool operator==(const EndKey&, const EndKey&) = default;
};
struct EndKeyHash {
    std::size_t operator()(const EndKey& k) const noexcept;
};
struct SessionIDHash {
    std::size_t operator()(const SessionID& id) const noexcept;
};

struct Binding {
    RelaySession* sess = nullptr;
    int side = 0;
};

class Relay {
public:
    // `srv` answers the device checks of signed and unsigned allocations.
    Relay(common::Bytes secret, std::int64_t capBps, int maxPerAccount, common::Bytes canary, Server& srv,
          const common::Clock& clock);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Reader loop of a relay socket; ends when the socket is shut down.
    void Serve(UDPConn& conn);
    // One datagram that arrived on `conn` from `sender`.
    void handle(UDPConn& conn, common::ByteView datagram, const Addr& sender);

    struct BindResult {
        bool ready = false;  // both sides bound
        bool ok = false;
    };
    BindResult bind(UDPConn& conn, const Addr& sender, std::string_view sessionHex, const std::string& device,
                    const std::string& account, std::int64_t expiry, const std::string& peer, std::int64_t issued);

    // Ends every session in which the device takes part.
    void RevokeDevice(const std::string& device);
    RelayStats Stats();
    // One pass of the reaper: ends sessions idle for 120 s or expired.
    void reap();

    // The address cookie of a signed allocation for one minute (Unix
    // seconds / 60), and its check against the current and previous minute.
    std::string cookieAt(std::string_view session, std::string_view device, const UDPConn& conn, const Addr& sender,
                         std::int64_t minute) const;
    bool cookieOK(std::string_view cookie, std::string_view session, std::string_view device, const UDPConn& conn,
                  const Addr& sender, common::WallTime now) const;

    // Idle time after which the reaper ends a session.
    static constexpr std::chrono::seconds IdleLimit{120};

private:
    void allocate(UDPConn& conn, common::ByteView body, const Addr& sender);
    void allocateSigned(UDPConn& conn, common::ByteView datagram, const Addr& sender);
    void forward(UDPConn& conn, common::ByteView datagram, const Addr& sender);
    void endLocked(RelaySession* s);

    const common::Bytes secret_;
    const std::int64_t capBps_;
    const int maxPerAccount_;
    const common::Bytes canary_;
    Server& srv_;
    const common::Clock& clock_;
    common::Bytes cookieKey_;

    std::mutex mu_;
    std::unordered_map<EndKey, Binding, EndKeyHash> byEnd_;
    std::unordered_map<SessionID, std::unique_ptr<RelaySession>, SessionIDHash> byID_;
    std::map<std::string, std::vector<RelaySession*>> byPair_;
    std::map<std::string, RelaySession*> live_;
    std::uint64_t made_ = 0;

    std::atomic<std::int64_t> total_{0};
    std::atomic<std::int64_t> canaryN_{0};
    std::atomic<std::int64_t> ended_{0};
    std::atomic<std::int64_t> refused_{0};
};

}  // namespace roamwise::server
