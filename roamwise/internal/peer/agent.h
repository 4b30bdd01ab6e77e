#pragma once
// The network half of a remote-access agent: one UDP socket, registration
// with the rendezvous service (signed when asked), the server's clock
// offset, session requests (laptop) and introductions (host), and the
// routing of every datagram that arrives: server answers, relay answers
// and relay data, and packets from the other agent.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "roamwise/internal/gocompat/context.h"
#include "roamwise/internal/peer/config.h"
#include "roamwise/internal/peer/session.h"

namespace roamwise::peer {

// "roamwise: no server address"
extern const Error ErrNoServer;
// "too many sessions open"
extern const Error ErrTooManySessions;

// Resolves each "host:port" as an IPv4 UDP address (IPv4-mapped forms are
// taken as IPv4); "server %s: %w" on the first failure.
Result<std::vector<net::AddrPort>> ResolveServers(const std::vector<std::string>& servers);

// The shared address space of RFC 6598, 100.64.0.0/10.
bool inCGNAT(const net::IP& ip);

class Agent : public std::enable_shared_from_this<Agent> {
public:
    // Fills defaults, resolves the servers, opens the socket and starts the
    // read loop and the registration loop.
    static Result<std::shared_ptr<Agent>> NewAgent(Config cfg);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // The server in use, or the first configured one while none answered.
    net::AddrPort Server();
    void SetToken(const std::string& token);
    void SetUDPAuth(bool on);
    bool UDPAuth();
    Duration ClockOffset();
    // Waits for the first registration answer, a refusal, or ctx's end.
    Error WaitRegistered(const gocompat::ContextPtr& ctx);
    // Laptop side: asks the server for that host and establishes a session.
    Result<std::shared_ptr<Session>> Connect(const gocompat::ContextPtr& ctx, const std::string& macDevice);
    // Host side: called, on its own task, for each accepted session once it
    // is established. Replacing the callback (or Close) waits for a call of
    // the one before that is under way, unless it comes from that call, and
    // no call of it starts afterwards: what it captured may go once this
    // returns.
    void OnSession(std::function<void(std::shared_ptr<Session>)> cb);
    std::vector<std::shared_ptr<Session>> Sessions();
    // Takes the server error waiting in the queue that WaitRegistered and
    // Connect also read (a refusal, or one the refusal check confirmed);
    // nothing when none is waiting. For runners that poll while serving.
    std::optional<Error> TakeError();
    std::string Observed();
    void Goodbye();
    void Close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    net::AddrPort LocalAddr() const { return conn_->LocalAddr(); }
    // The candidates this agent sends in its registrations.
    std::vector<std::string> localCandidates() const;

    // Used by sessions.
    const Config& config() const { return cfg_; }
    common::Clock& clock() const { return *cfg_.Clock; }
    common::Scheduler& scheduler() const { return *cfg_.Scheduler; }
    void logf(const std::string& line) const { cfg_.Logf(line); }
    void writeTo(ByteView datagram, const net::AddrPort& to);
    std::uint32_t newIdx(const std::shared_ptr<Session>& s);
    void dropIdx(std::uint32_t idx);
    void removeSession(Session* s);
    // Sends an Allocate for the session (signed when signing is on).
    void sendAllocate(const Session& s, const std::string& cookie);
    // Closes every other session with that peer device.
    void replaceOlder(const Session& s);
    void sessionEstablished(const std::shared_ptr<Session>& s);

    // Routes one received datagram (the read loop calls it).
    void handlePacket(ByteView datagram, const net::AddrPort& from);

private:
    Agent(Config cfg, std::vector<net::AddrPort> servers, std::unique_ptr<net::UDPConn> conn);
    void start();
    void readLoop();
    void registerPass();
    void registerWait(int sleeps);

    enum class reqLog { reg, conn, alloc };
    struct sentReq {
        std::string nonce;
        common::SteadyTime at;
        bool answered = false;
    };
    // Builds a signed or unsigned request; `fill` gets the token (unsigned)
    // or the Auth members (signed).
    template <class Record>
    Result<Bytes> request(std::uint8_t type, Record rec, reqLog which);
    bool answered(reqLog which, const std::string& nonce);
    std::optional<ByteView> openAnswer(ByteView datagram);
    void learnClockLocked(std::int64_t serverMs);
    std::int64_t unixMs() const;

    void handleServerPacket(ByteView datagram, const net::AddrPort& from);
    void handleRegistered(const wire::Registered& r, const net::AddrPort& from);
    void handlePeerIntro(const wire::Peer& p);
    void handleError(const wire::Error& e);
    bool freshPeer(const wire::Peer& p);
    void confirmRefusal(const ServerError& se);
    void handleRelayAllocated(ByteView body, const net::AddrPort& from);
    Result<std::shared_ptr<Session>> startSession(const wire::Peer& intro);
    std::shared_ptr<Session> lookup(ByteView id);
    void wakeWaiters();

    Config cfg_;
    const std::vector<net::AddrPort> servers_;
    std::unique_ptr<net::UDPConn> conn_;
    std::thread reader_;
    std::atomic<bool> closed_{false};

    // Server lock.
    std::mutex smu_;
    std::optional<net::AddrPort> server_;
    common::SteadyTime lastRegAnswer_{};
    std::string token_, prevToken_;
    bool confirming_ = false;
    std::optional<common::SteadyTime> lastConfirmEnd_;
    bool udpAuth_ = false;
    std::int64_t offsetMs_ = 0;
    std::int64_t lastTS_ = 0;
    std::deque<sentReq> regLog_, connLog_, allocLog_;
    std::map<SessionID, common::SteadyTime> peerSeen_;
    bool registered_ = false;  // the registered signal (raised once)

    // Table lock.
    std::mutex tmu_;
    std::map<SessionID, std::shared_ptr<Session>> sessions_;
    std::unordered_map<std::uint32_t, std::shared_ptr<Session>> byIdx_;
    std::string observed_;
    std::function<void(std::shared_ptr<Session>)> onSession_;
    // Calls of onSession_ under way, and which callback is current: a call
    // posted for an older one is dropped.
    int sessionCallsRunning_ = 0;
    std::uint64_t sessionCallback_ = 0;
    std::condition_variable sessionCallsDone_;
    // Replaces onSession_ with tmu_ held by `lock`, and waits as OnSession says.
    void replaceSessionCallback(std::unique_lock<std::mutex>& lock, std::function<void(std::shared_ptr<Session>)> cb);

    // Queues of Connect and WaitRegistered (capacity 1 each) and the
    // condition their waiters sleep on.
    std::mutex qmu_;
    std::condition_variable qcv_;
    std::optional<wire::Peer> introQ_;
    std::optional<Error> errQ_;
    std::uint64_t wakeups_ = 0;

    common::Timer regTimer_;
    std::mutex timerMu_;
};

}  // namespace roamwise::peer
