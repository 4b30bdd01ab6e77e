#pragma once
// One end-to-end encrypted path between the laptop's agent (the initiator)
// and the host's agent (the responder): a direct UDP path found by probing,
// or the relay; a Noise KK handshake over it; key pairs with receiver
// indexes, rekeying and data packets; pings. Packets reach it from the
// agent's read task; a 50 ms tick drives its timers.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "roamwise/internal/gocompat/context.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/noise/handshake.h"
#include "roamwise/internal/peer/config.h"
#include "roamwise/internal/peer/replay.h"
#include "roamwise/internal/peer/rtt.h"

namespace roamwise::peer {

class Agent;

using SessionID = std::array<std::uint8_t, 16>;

// Peer packet types (first byte).
inline constexpr std::uint8_t PktProbe = 0x20;
inline constexpr std::uint8_t PktProbeReply = 0x21;
inline constexpr std::uint8_t PktHandshake1 = 0x22;
inline constexpr std::uint8_t PktHandshake2 = 0x23;
inline constexpr std::uint8_t PktData = 0x30;
inline constexpr std::size_t ProbeSize = 41;

// Control payloads inside data packets.
inline constexpr std::uint8_t CtlKeepalive = 0x00;
inline constexpr std::uint8_t CtlRekey = 0xF3;
inline constexpr std::uint8_t CtlGoodbye = 0xF4;

// Largest payload of one data packet.
inline constexpr std::size_t MaxPayload = 1422;
// Data packet: type, receiver index, counter, then sealed payload and tag.
inline constexpr std::size_t DataHeaderSize = 13;
// Counters from here on are refused: the key pair must be replaced first.
inline constexpr std::uint64_t MaxCounter = std::uint64_t(1) << 60;

// "roamwise: session not established"
extern const Error ErrNotEstablished;
// "roamwise: key worn out; waiting for a rekey"
extern const Error ErrKeyWornOut;

enum class pathKind { none, direct, relay };
const char* String(pathKind k);

// The path facts of a session.
struct PathInfo {
    std::string Kind;          // "kind": "direct", "relay" or "none"
    std::string Remote;        // "remote"
    Duration ConnectedIn{0};   // "connected_in", nanoseconds
    double ConnectedMs = 0;    // "connected_in_ms"
    std::int64_t Upgrades = 0;    // "upgrades"
    std::int64_t Downgrades = 0;  // "downgrades"
    std::int64_t Rekeys = 0;      // "rekeys"
};
gocompat::json::Value ToJSON(const PathInfo& p);

// One set of transport keys.
struct keypair {
    std::unique_ptr<noise::AEAD> send;
    std::unique_ptr<noise::AEAD> recv;
    std::uint32_t localIdx = 0;   // written by the other side into packets for us
    std::uint32_t remoteIdx = 0;  // written by us into our packets
    std::atomic<std::uint64_t> ctr{0};
    replayWindow replay;          // under the session's lock
    common::SteadyTime created;
};
gocompat::Result<std::shared_ptr<keypair>> newKeypair(const noise::Key32& send, const noise::Key32& recv,
                                                       std::uint32_t localIdx, std::uint32_t remoteIdx,
                                                       common::SteadyTime now);

// Bounds what a session sends back to unauthenticated input.
struct replyLimit {
    double tokens = 0;
    std::optional<common::SteadyTime> last;
    bool take(common::SteadyTime now);
};

class Session : public std::enable_shared_from_this<Session> {
public:
    struct Params {
        SessionID id{};
        bool initiator = false;
        std::vector<net::AddrPort> candidates;
        net::AddrPort relay;
        std::string ticket;
        noise::Key32 peerStatic{};
        std::string peerDevice;
        noise::Key32 probeKey{};
    };
    Session(const std::shared_ptr<Agent>& agent, Params p, common::SteadyTime start);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Encrypts one payload into a data packet and sends it on the current
    // path.
    Error Send(ByteView payload);
    // Receives every payload that is not a control payload, on the agent's
    // read task, one at a time.
    void SetHandler(std::function<void(ByteView)> handler);

    // Raised when the session is closed.
    gocompat::Event& Done() { return done_; }
    // Raised when the first key pair is confirmed.
    gocompat::Event& Established() { return established_; }
    void Close();
    // When established, three goodbye payloads; then Close.
    void Goodbye();
    PathInfo Path();
    peer::RTT RTT();
    bool Alive(Duration limit);
    // The other side said goodbye.
    bool PeerSaidGoodbye() const { return goodbyeReceived_.load(); }

    const SessionID& ID() const { return p_.id; }
    bool Initiator() const { return p_.initiator; }
    const std::string PeerDevice;
    common::SteadyTime Start() const { return start_; }

    std::atomic<std::int64_t> TxBytes{0};
    std::atomic<std::int64_t> RxBytes{0};
    std::atomic<std::int64_t> RxPkts{0};
    std::atomic<std::int64_t> Rejected{0};

    // Called by the agent.
    void handlePeer(ByteView packet, const net::AddrPort& from, bool viaRelay);
    void relayAllocated(const std::string& session, bool ready, bool bound, const std::string& cookie);
    void run();    // starts the tick loop
    void tick(common::SteadyTime t);
    const net::AddrPort& relayAddr() const { return p_.relay; }
    const std::string& ticket() const { return p_.ticket; }
    bool isEstablished() const { return established_.raised(); }

private:
    // Sending.
    bool writePath(ByteView packet);
    bool writeVia(ByteView packet, const net::AddrPort& to, bool viaRelay);
    void sendAllocate();
    void sendProbes(common::SteadyTime t);
    Bytes probePacket(std::uint8_t type, ByteView nonce) const;
    bool validProbe(ByteView packet) const;
    void handleProbe(ByteView packet, const net::AddrPort& from, bool viaRelay);
    void markEstablished();

    // Keys (keys.cpp).
    void sendHS1();
    void handleHS1(ByteView packet, const net::AddrPort& from, bool viaRelay);
    void handleHS2(ByteView packet);
    void handleData(ByteView packet, const net::AddrPort& from, bool viaRelay);
    void promoteLocked(std::shared_ptr<keypair> kp, std::vector<std::string>& logs);
    void startRekeyLocked();
    Bytes prologue() const;
    void setPathLocked(bool viaRelay, const net::AddrPort& from, std::vector<std::string>& logs);
    void sendPing(common::SteadyTime t);
    void handlePing(ByteView payload);

    void log(const std::string& line) const;
    std::string shortID() const;
    common::SteadyTime now() const;

    std::weak_ptr<Agent> agent_;
    const Params p_;
    const common::SteadyTime start_;
    // Copied from the agent's settings.
    const bool noDirect_;
    const Duration directTimeout_;
    const Duration rekeyAfter_;
    const std::uint64_t rekeyAfterPackets_;
    const noise::Keypair static_;
    common::Clock& clock_;
    common::Scheduler& scheduler_;
    LogFunc logf_;

    std::mutex mu_;
    // Path.
    pathKind path_ = pathKind::none;
    net::AddrPort direct_;
    common::SteadyTime lastDirectRx_{};
    bool relayReady_ = false;
    bool relayAsked_ = false;
    std::string relayCookie_;
    bool directDead_ = false;
    // Figures.
    Duration connectedIn_{0};
    std::int64_t upgrades_ = 0;
    std::int64_t downgrades_ = 0;
    struct sentProbe {
        std::array<std::uint8_t, 8> nonce;
        common::SteadyTime at;
        bool used = false;
    };
    std::deque<sentProbe> probes_;
    replyLimit replies_;
    rttStats rtt_;
    std::function<void(ByteView)> handler_;
    // Handshake and keys.
    std::optional<noise::Handshake> hs_;
    std::uint32_t pendingIdx_ = 0;
    Bytes hs1_;
    bool rekeying_ = false;
    std::optional<common::SteadyTime> rekeyAsked_;
    std::shared_ptr<keypair> cur_, prev_;
    common::SteadyTime prevUntil_{};
    struct answeredHS {
        Bytes hs1, hs2;
        std::shared_ptr<keypair> kp;
    };
    std::deque<answeredHS> answered_;
    std::deque<noise::Key32> spent_;
    std::int64_t rekeys_ = 0;
    // Timers of the tick loop.
    std::optional<common::SteadyTime> lastProbe_, lastAlloc_, lastHS1_, lastPing_;

    gocompat::Event established_;
    gocompat::Event done_;
    bool estMarked_ = false;  // under mu_
    std::atomic<bool> goodbyeReceived_{false};
    std::atomic<bool> ticking_{false};
    std::atomic<std::int64_t> lastSend_{0};
    common::Timer ticker_;
};

}  // namespace roamwise::peer
