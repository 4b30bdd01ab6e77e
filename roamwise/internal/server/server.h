#pragma once
// The rendezvous, relay and enrolment server of the remote-access agents.
// Agents register over UDP so that the server knows where they are; a
// laptop asks for its host with Connect and both sides get an introduction
// with the other's addresses, a session ticket for the relay and the
// other's key. The same object owns the store, the signed-request checks,
// test pairing and the limits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "roamwise/internal/gocompat/duration.h"
#include "roamwise/internal/gocompat/errors.h"
#include "roamwise/internal/gocompat/http.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/server/relay.h"
#include "roamwise/internal/server/store.h"
#include "roamwise/internal/server/udp.h"
#include "roamwise/internal/token/token.h"
#include "roamwise/internal/wire/datagram.h"

namespace roamwise::server {

// Receives each log line of the server, without a line break.
using LogFunc = std::function<void(const std::string& line)>;

// A zero value takes the default named in the comment.
struct Config {
    std::string HTTPAddr;        // TCP address of the device-token API; empty: none
    std::string RendezvousAddr;  // UDP address of the rendezvous socket when UDPAddrs is empty
    std::string RelayAddr;       // UDP address of the relay socket when UDPAddrs is empty
    std::string RelayPublic;     // relay address announced in Peer; default: the relay socket's own
    std::vector<std::string> UDPAddrs;  // shared sockets: rendezvous and relay on each
    bool TestPairing = false;    // accept paired-mode enrolment
    int MaxTestAccounts = 0;     // most pairing-code accounts; default 20
    common::Bytes Secret;        // HMAC key of device tokens and session tickets
    std::string StorePath;       // the store file; empty: memory only
    bool DevAPI = false;         // developer HTTP routes
    common::Bytes TicketKey;     // Ed25519 public key of the account service
    std::string TLSCert, TLSKey; // PEM files for HTTPS
    gocompat::Duration TokenTTL{};       // default 24 h
    gocompat::Duration RefreshWindow{};  // default 30 days
    std::int64_t SessionCapBps = 0;      // relay cap per session, bit/s; 0: none
    gocompat::Duration PresenceTTL{};    // default 45 s
    int MaxRelayPerAccount = 0;          // default 4
    int ConnectBurst = 0;                // default 6
    gocompat::Duration ConnectEvery{};   // default 10 s
    bool RequireUDPAuth = false;  // every device must sign
    bool LegacyUDP = false;       // signed datagrams are ignored; tokens say "don't sign"
    common::Bytes Canary;         // counted when seen in relayed data
    LogFunc Logf;                 // default: standard error with date and time
};

// A signed request whose tag, token body and time checked out.
struct SignedReq {
    token::Device dev;
    token::Key32 key{};
    std::string n;
};

enum class GuardVerdict { fresh, duplicate, stale };

struct GuardKey {
    std::string dev;
    std::uint8_t kind = 0;  // 1 Register, 3 Connect, 16 Allocate
    friend auto operator<=>(const GuardKey&, const GuardKey&) = default;
};
struct GuardSeen {
    std::int64_t ts = 0;
    std::string n;
};

struct ConnBucket {
    double tokens = 0;
    common::SteadyTime at{};
};

// The answer of an enrolment: the Enrolled fields, or an error code.
struct EnrollResult {
    wire::Enrolled enrolled;
    std::optional<wire::ErrorCode> error;
};

// Sends a datagram back to the sender of the request being handled.
using ReplyFunc = std::function<void(common::ByteView datagram)>;

class Server {
public:
    // Applies the defaults, checks the configuration and opens the store.
    static gocompat::Result<std::unique_ptr<Server>> New(Config cfg, const common::Clock& clock = common::systemClock(),
                                                         common::Scheduler& scheduler = common::systemScheduler());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the sockets and the relay and starts the reader, janitor and
    // reaper tasks.
    gocompat::Error Start();
    // Stops everything; safe to call more than once.
    void Close();
    // "ip:port" of every UDP socket, in opening order.
    std::vector<std::string> LocalAddrs() const;

    const Config& config() const { return cfg; }
    Store& store() { return *store_; }
    // Exists from Start on.
    Relay* relay() { return relay_.get(); }
    // "ip:port" of the device-token API's listener; empty without one.
    std::string APIAddr() const;
    // Answers one request of the device-token API (the HTTP layer calls it).
    gocompat::http::Response HandleAPI(const gocompat::http::Request& req);

    // Handles one datagram as the reader of socket `socket` (opening order)
    // would.
    void HandleDatagram(std::size_t socket, common::ByteView datagram, const Addr& sender);

private:
    friend class Relay;
    Server(Config cfg, std::unique_ptr<Store> store, const common::Clock& clock, common::Scheduler& scheduler);

    void logf(const std::string& line) const;
    common::WallTime wallNow() const { return clock_.wallNow(); }
    std::int64_t nowMs() const;

    // Reader loops and dispatch.
    void serveShared(UDPConn& conn);
    void serveRendezvous(UDPConn& conn);
    void dispatchShared(UDPConn& conn, common::ByteView datagram, const Addr& sender);
    void handleRendezvous(UDPConn& conn, common::ByteView datagram, const Addr& sender);
    void register_(UDPConn& conn, const Addr& sender, const token::Device& claims,
                   const std::vector<std::string>& local, const SignedReq* req);
    void connect(UDPConn& conn, const Addr& sender, const token::Device& claims, const std::string& peer,
                 const SignedReq* req);
    void sendErr(UDPConn& conn, const Addr& sender, std::string_view code, std::string_view message);

    // Signed requests.
    template <class Msg>
    std::optional<SignedReq> openSigned(common::ByteView datagram, std::uint8_t kind, Msg& msg,
                                        const ReplyFunc& reply);
    std::tuple<GuardVerdict, std::int64_t> guard(const std::string& device, std::uint8_t kind, std::int64_t ts,
                                                 const std::string& nonce, common::WallTime now);
    bool hintDue(const std::string& device);
    wire::Stamp stamp(const SignedReq* req) const;
    std::optional<common::Bytes> encodeValue(std::uint8_t type, const gocompat::json::Value& msg,
                                             const SignedReq* req, bool relayMagic) const;
    template <class Msg>
    std::optional<common::Bytes> encode(std::uint8_t type, const Msg& msg, const SignedReq* req,
                                        bool relayMagic = false) const {
        return encodeValue(type, wire::ToJSON(msg), req, relayMagic);
    }
    bool requireAuth(const std::string& device);
    void markAuthLocked(const std::string& device);
    bool onAccount(const std::string& device, const std::string& account, bool mark);
    void pruneGuard();

    // Test pairing and limits.
    EnrollResult enroll(bool asMac, std::string lookup, std::string name, std::string key, std::string tag,
                        common::WallTime now);
    std::vector<std::string> trimClientsLocked(const std::string& account);
    bool takeConnect(const std::string& device);
    void janitor();

    // Runs a timer task unless the server is closing.
    void runTask(const std::function<void()>& fn);

    // Device-token HTTP API (api.cpp).
    gocompat::Error startAPI();
    gocompat::http::Response handleTicket(const gocompat::http::Request& req);
    gocompat::http::Response handleRefresh(const gocompat::http::Request& req);
    gocompat::http::Response handleListDevices(const gocompat::http::Request& req);
    gocompat::http::Response handleDeleteDevice(const gocompat::http::Request& req, const std::string& id);
    gocompat::http::Response handleDevAccount(const gocompat::http::Request& req);
    gocompat::http::Response handleDevDevice(const gocompat::http::Request& req);
    struct bearerResult;
    std::optional<bearerResult> bearer(const gocompat::http::Request& req, gocompat::http::Response& fail);
    struct certFiles;
    std::shared_ptr<certFiles> certs_;
    std::unique_ptr<gocompat::http::Server> http_;

    Config cfg;
    std::unique_ptr<Store> store_;
    const common::Clock& clock_;
    common::Scheduler& scheduler_;
    UDPConn* rdv = nullptr;
    std::vector<std::unique_ptr<UDPConn>> sockets;
    std::unique_ptr<Relay> relay_;
    std::vector<std::thread> readers_;

    std::mutex cmu;
    std::map<std::string, ConnBucket> connects;

    std::mutex gmu;
    std::map<GuardKey, GuardSeen> seen;
    std::map<std::string, common::SteadyTime> hints;

    std::mutex lifeMu_;  // start, stop, and the timer tasks while they run
    bool started_ = false;
    bool done_ = false;
    common::Timer janitorTimer_, reaperTimer_;
};

// The laptop limit of a ticket account.
inline constexpr int MaxClientsPerAccount = 4;
// Pairing-code limits.
inline constexpr int MaxLaptopsPerCode = 8;
inline constexpr std::size_t MaxNameBytes = 64;
inline constexpr std::size_t MaxLocalCandidates = 12;

}  // namespace roamwise::server
