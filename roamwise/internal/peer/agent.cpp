/*
 * Runs one endpoint of peer-to-peer sessions over a single UDP socket. NewAgent resolves the
 * servers, binds the socket and starts a reader thread and a timer chain that keeps the
 * registration alive. Datagrams pass from readLoop through handlePacket to a session or to
 * handleServerPacket, whose results wake callers blocked in WaitRegistered and Connect. smu_
 * guards settings, request logs and server state; tmu_ the session tables and callback; qmu_ the
 * pending error and introduction; timerMu_ the timer. Where qmu_ and smu_ are held together, qmu_
 * is taken first.
 */
#include "roamwise/internal/peer/agent.h"

#include <algorithm>

#include "common/Crypto.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/token/token.h"
#include "roamwise/internal/wire/datagram.h"
#include "roamwise/internal/wire/labels.h"

namespace roamwise::peer {

using namespace std::chrono_literals;
using gocompat::fmt::V;

const Error ErrNoServer = Error::New("roamwise: no server address");
const Error ErrTooManySessions = Error::New("too many sessions open");

namespace {

// Each request log keeps its newest 32 nonces, so a burst of requests can push a nonce out before
// its time window ends.
constexpr std::size_t kRequestLog = 32;
constexpr auto kAnswerWindow = 30s;
constexpr auto kIntroWindow = 120s;
constexpr std::size_t kPeerSeenPrune = 256;
// Twice kIntroWindow: by the time a session id is forgotten, the registration nonce that came with
// it is too old for freshPeer to accept again.
constexpr auto kPeerSeenKeep = 240s;
constexpr auto kServerQuiet = 50s;
constexpr auto kRegisterStale = 20s;
constexpr int kSocketBuffer = 8 * 1024 * 1024;

const net::IP kCGNATBase = net::IP::V4(100, 64, 0, 0);
const net::IP kULABase = *net::IP::Parse("fc00::");

bool startsWith(ByteView d, std::string_view magic) {
    return d.size() >= magic.size() && std::equal(magic.begin(), magic.end(), d.begin());
}

std::optional<SessionID> sessionFromHex(const std::string& text) {
    auto b = common::fromHex(text);
    // Session ids travel as 32 hex digits; any other length is refused before the copy into the
    // fixed array.
    if (!b || b->size() != 16) return std::nullopt;
    SessionID id;
    std::copy(b->begin(), b->end(), id.begin());
    return id;
}

// Lets request fill in Token only for record types that have such a member.
template <class T>
concept HasToken = requires(T t) { t.Token; };

}  // namespace

bool inCGNAT(const net::IP& ip) { return ip.Unmap().InPrefix(kCGNATBase, 10); }

Result<std::vector<net::AddrPort>> ResolveServers(const std::vector<std::string>& servers) {
    std::vector<net::AddrPort> out;
    for (const auto& s : servers) {
        auto r = net::ResolveAddr(s, true);
        // One address that does not resolve fails the whole list; the others are not used without
        // it.
        if (!r.ok()) return Error::Wrap("server " + s + ": " + r.err.text(), r.err);
        // Stored in plain IPv4 form where possible, because handlePacket compares the sender of a
        // datagram with these entries.
        out.push_back(r.value.Unmap());
    }
    if (out.empty()) return ErrNoServer;
    return out;
}

Result<std::shared_ptr<Agent>> Agent::NewAgent(Config cfg) {
    // Zero or negative settings mean the default, so a config left blank is usable. The clock,
    // scheduler and interface source can be replaced by the caller.
    if (cfg.ListenAddr.empty()) cfg.ListenAddr = ":0";
    if (cfg.DirectTimeout <= Duration::zero()) cfg.DirectTimeout = DefaultDirectTimeout;
    if (cfg.RekeyAfter <= Duration::zero()) cfg.RekeyAfter = DefaultRekeyAfter;
    if (cfg.RekeyAfterPackets == 0) cfg.RekeyAfterPackets = DefaultRekeyAfterPackets;
    if (cfg.MaxSessions <= 0) cfg.MaxSessions = DefaultMaxSessions;
    if (cfg.RefusalRecheck <= Duration::zero()) cfg.RefusalRecheck = DefaultRefusalRecheck;
    if (!cfg.Logf) cfg.Logf = StdLog;
    if (!cfg.Clock) cfg.Clock = &common::systemClock();
    if (!cfg.Scheduler) cfg.Scheduler = &common::systemScheduler();
    if (!cfg.Interfaces) cfg.Interfaces = net::Interfaces;

    std::vector<std::string> list;
    // cfg.Server goes first in the list, which makes it the address Server() reports until some
    // server has answered.
    if (!cfg.Server.empty()) list.push_back(cfg.Server);
    list.insert(list.end(), cfg.Servers.begin(), cfg.Servers.end());
    auto servers = ResolveServers(list);
    if (!servers.ok()) return servers.err;

    std::unique_ptr<net::UDPConn> conn;
    if (!cfg.IPv4Only) {
        auto any = net::ResolveAddr(cfg.ListenAddr, false);
        // A socket for both address families is tried only when no particular local address was
        // asked for. If it cannot be had, conn stays empty and the IPv4 bind below takes over.
        if (any.ok() && (!any.value.ip.valid() || any.value.ip.IsUnspecified())) {
            auto c = net::UDPConn::Listen({net::IP(), any.value.port}, true);
            if (c.ok() && c.value->dualStack()) conn = std::move(c.value);
        }
    }
    if (!conn) {
        auto local = net::ResolveAddr(cfg.ListenAddr, true);
        if (!local.ok()) return local.err;
        auto c = net::UDPConn::Listen(local.value, false);
        if (!c.ok()) return c.err;
        conn = std::move(c.value);
    }
    // The results are ignored: a system that refuses 8 MiB buffers still gets a working agent.
    conn->SetReadBuffer(kSocketBuffer);
    conn->SetWriteBuffer(kSocketBuffer);

    std::shared_ptr<Agent> a(new Agent(std::move(cfg), std::move(servers.value), std::move(conn)));
    // Started only once a shared_ptr owns the agent, because registerPass calls weak_from_this,
    // which yields nothing inside the constructor.
    a->start();
    return a;
}

Agent::Agent(Config cfg, std::vector<net::AddrPort> servers, std::unique_ptr<net::UDPConn> conn)
    : cfg_(std::move(cfg)), servers_(std::move(servers)), conn_(std::move(conn)) {
    token_ = cfg_.Token;
    udpAuth_ = cfg_.UDPAuth;
    offsetMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.ClockOffset).count();
}

void Agent::start() {
    reader_ = std::thread([this] { readLoop(); });
    registerPass();
}

Agent::~Agent() {
    Close();
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id())
            reader_.detach();
        else
            reader_.join();
    }
}

void Agent::Close() {
    // The first caller does the work; a later or concurrent call returns at once, perhaps before
    // the first has finished.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Closing the socket makes the reader's ReadFrom fail, and as closed_ is already set, readLoop
    // then returns.
    conn_->Close();
    {
        std::lock_guard lock(timerMu_);
        // registerPass and registerWait check closed() again under timerMu_ before they arm a
        // timer, so none is set after this cancel.
        regTimer_.cancel();
    }
    // The sessions are closed from a copy, without tmu_, because removeSession and dropIdx lock it
    // themselves. The copy also keeps them alive while the tables are cleared below.
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(tmu_);
        for (auto& [id, s] : sessions_) all.push_back(s);
    }
    for (auto& s : all) s->Close();
    {
        std::unique_lock lock(tmu_);
        sessions_.clear();
        byIdx_.clear();
        replaceSessionCallback(lock, nullptr);
    }
    wakeWaiters();
    // Close may run on the reader thread itself, for instance from a VerifyPeer hook, and a thread
    // that joins itself would never return.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

std::int64_t Agent::unixMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().wallNow().time_since_epoch()).count();
}

// ---- settings ----

net::AddrPort Agent::Server() {
    std::lock_guard lock(smu_);
    // servers_ cannot be empty here, since ResolveServers turns an empty list into ErrNoServer.
    return server_ ? *server_ : servers_.front();
}

void Agent::SetToken(const std::string& token) {
    std::lock_guard lock(smu_);
    // Setting the same token again must not change anything, or prevToken_ would be overwritten
    // with the current token and openAnswer would lose the old key.
    if (token == token_) return;
    prevToken_ = token_;
    token_ = token;
}

void Agent::SetUDPAuth(bool on) {
    std::lock_guard lock(smu_);
    udpAuth_ = on;
}

bool Agent::UDPAuth() {
    std::lock_guard lock(smu_);
    return udpAuth_;
}

Duration Agent::ClockOffset() {
    std::lock_guard lock(smu_);
    return std::chrono::milliseconds(offsetMs_);
}

std::string Agent::Observed() {
    std::lock_guard lock(tmu_);
    return observed_;
}

namespace {
// Set on the thread that runs a session callback, so that the callback may
// replace itself or close its agent without waiting for itself.
thread_local bool inSessionCallback = false;
}  // namespace

// Installs a callback with tmu_ held through the given lock. The new number makes calls that are
// queued but not yet running give up in sessionEstablished. The wait releases the lock while calls
// in progress finish, so on return the old callback is neither running nor able to start.
void Agent::replaceSessionCallback(std::unique_lock<std::mutex>& lock,
                                   std::function<void(std::shared_ptr<Session>)> cb) {
    onSession_ = std::move(cb);
    ++sessionCallback_;
    if (!inSessionCallback) sessionCallsDone_.wait(lock, [&] { return sessionCallsRunning_ == 0; });
}

void Agent::OnSession(std::function<void(std::shared_ptr<Session>)> cb) {
    std::unique_lock lock(tmu_);
    replaceSessionCallback(lock, std::move(cb));
}

std::vector<std::shared_ptr<Session>> Agent::Sessions() {
    std::lock_guard lock(tmu_);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& [id, s] : sessions_) out.push_back(s);
    return out;
}

void Agent::Goodbye() {
    // Works on the copy that Sessions() returns, so tmu_ is free while the sessions run.
    for (auto& s : Sessions()) s->Goodbye();
}

// ---- requests ----

template <class Record>
Result<Bytes> Agent::request(std::uint8_t type, Record rec, reqLog which) {
    bool sign = false;
    token::Key32 key{};
    {
        std::lock_guard lock(smu_);
        const std::string token = token_;
        if (udpAuth_) {
            auto bk = token::UDPKeyFromToken(token);
            if (bk.ok()) {
                sign = true;
                key = bk.value.Key;
                std::int64_t ts = unixMs() + offsetMs_;
                // Request times must strictly increase: two requests in millisecond 1000 get 1000
                // and 1001, even if the wall clock steps back in between.
                ts = std::max(ts, lastTS_ + 1);
                lastTS_ = ts;
                std::array<std::uint8_t, 8> nonce;
                common::crypto::secureRandom(nonce);
                rec.auth = wire::Auth{bk.value.Body, ts, common::hex(nonce)};
                auto& log = which == reqLog::reg ? regLog_ : which == reqLog::conn ? connLog_ : allocLog_;
                // The oldest nonce makes room, which keeps each log at 32 entries.
                if (log.size() >= kRequestLog) log.pop_front();
                log.push_back({rec.auth.N, clock().now(), false});
            }
        }
        if constexpr (HasToken<Record>) rec.Token = sign ? std::string() : token;
    }
    const std::string_view magic = type == wire::TypeAllocate ? wire::MagicRelay : wire::MagicRendezvous;
    if (sign) return wire::EncodeSigned(type, rec, key, magic);
    return wire::encodeJSON(type, rec, magic);
}

// Accepts an answer if it names a nonce of that log no older than 30 seconds, and uses the nonce
// up, so a repeated answer is refused. Callers should make their other checks first, because a
// call that succeeds cannot be undone.
bool Agent::answered(reqLog which, const std::string& nonce) {
    std::lock_guard lock(smu_);
    auto& log = which == reqLog::reg ? regLog_ : which == reqLog::conn ? connLog_ : allocLog_;
    const auto now = clock().now();
    for (auto& e : log) {
        if (e.nonce == nonce && !e.answered && now - e.at <= kAnswerWindow) {
            e.answered = true;
            return true;
        }
    }
    return false;
}

std::optional<ByteView> Agent::openAnswer(ByteView datagram) {
    std::optional<token::Key32> cur, prev;
    {
        std::lock_guard lock(smu_);
        if (auto k = token::UDPKeyFromToken(token_); k.ok()) cur = k.value.Key;
        // The previous token's key is tried as well, so that answers signed just before a SetToken
        // still open.
        if (auto k = token::UDPKeyFromToken(prevToken_); k.ok()) prev = k.value.Key;
    }
    const ByteView keys[2] = {cur ? ByteView(*cur) : ByteView(), prev ? ByteView(*prev) : ByteView()};
    return wire::OpenSigned(datagram, std::span<const ByteView>(keys, 2));
}

// Needs smu_ held. The offset is what must be added to local time to get server time: 5000 at the
// server against 3000 here gives 2000. A time below 1 counts as absent and changes nothing.
void Agent::learnClockLocked(std::int64_t serverMs) {
    if (serverMs >= 1) offsetMs_ = serverMs - unixMs();
}

void Agent::writeTo(ByteView datagram, const net::AddrPort& to) { (void)conn_->WriteTo(datagram, to); }

// ---- registration ----

std::vector<std::string> Agent::localCandidates() const {
    // Every candidate carries the port of the one shared socket, whichever interface the address
    // belongs to.
    const std::uint16_t port = conn_->LocalAddr().port;
    const bool dual = conn_->dualStack();
    std::vector<std::string> v4, v6;
    static constexpr std::string_view vpnPrefixes[] = {"utun", "ipsec", "ppp", "tailscale", "wg"};
    for (const auto& itf : cfg_.Interfaces()) {
        if (!itf.Up || itf.Loopback) continue;
        if (cfg_.SkipVPN && std::any_of(std::begin(vpnPrefixes), std::end(vpnPrefixes),
                                        [&](std::string_view p) { return itf.Name.starts_with(p); }))
            continue;
        for (const auto& raw : itf.Addrs) {
            const net::IP ip = raw.Unmap();
            if (ip.is4()) {
                if (cfg_.SkipVPN && inCGNAT(ip)) continue;
                v4.push_back(net::AddrPort{ip, port}.String());
            } else if (dual && ip.IsGlobalUnicast() && !ip.InPrefix(kULABase, 7) && v6.size() < 4) {
                v6.push_back(net::AddrPort{ip, port}.String());
            }
        }
    }
    // IPv4 candidates come first in the result.
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

// Sends one registration and arms the next step. Without a chosen server it goes to every address
// and repeats after 500 ms; once a server has answered, it goes to that one and registerWait
// counts the seconds.
void Agent::registerPass() {
    if (closed()) return;
    wire::Register reg;
    reg.Local = localCandidates();
    auto dg = request(wire::TypeRegister, reg, reqLog::reg);
    std::vector<net::AddrPort> targets;
    bool settled = false;
    std::optional<std::string> quiet;
    {
        std::lock_guard lock(smu_);
        if (server_ && clock().now() - lastRegAnswer_ > kServerQuiet) {
            quiet = server_->String();
            // Dropping the chosen server reopens the choice: the next registered answer, from
            // whichever address, sets it again in handleRegistered.
            server_.reset();
        }
        if (server_)
            targets.push_back(*server_);
        else
            targets = servers_;
        settled = server_ && registered_;
    }
    if (quiet) logf("roamwise: server " + *quiet + " went quiet, trying every address again");
    if (dg.ok())
        for (const auto& t : targets) writeTo(dg.value, t);

    std::lock_guard lock(timerMu_);
    if (closed()) return;
    // The timer holds only a weak reference, so a pending step does not keep an unused agent
    // alive.
    std::weak_ptr<Agent> weak = weak_from_this();
    if (settled) {
        regTimer_ = common::Timer::after(scheduler(), 1s, [weak] {
            if (auto a = weak.lock()) a->registerWait(1);
        });
    } else {
        regTimer_ = common::Timer::after(scheduler(), 500ms, [weak] {
            if (auto a = weak.lock()) a->registerPass();
        });
    }
}

void Agent::registerWait(int sleeps) {
    if (closed()) return;
    bool stale;
    {
        std::lock_guard lock(smu_);
        stale = clock().now() - lastRegAnswer_ > kRegisterStale;
    }
    // A healthy registration is renewed every 15 seconds, an unanswered one sooner. Say the last
    // answer came at 0 s and the renewal at 15 s is lost: the answer is stale from 21 s, so passes
    // follow about every 5 s, until the one after 50 s drops the server.
    if (sleeps >= 15 || (sleeps >= 5 && stale)) {
        registerPass();
        return;
    }
    std::lock_guard lock(timerMu_);
    if (closed()) return;
    std::weak_ptr<Agent> weak = weak_from_this();
    regTimer_ = common::Timer::after(scheduler(), 1s, [weak, sleeps] {
        if (auto a = weak.lock()) a->registerWait(sleeps + 1);
    });
}

// ---- waiting ----

void Agent::wakeWaiters() {
    {
        std::lock_guard lock(qmu_);
        // Changed under qmu_ so that no wake-up is lost: a waiter that has just found its
        // condition false still holds the lock and is asleep before the notify can come.
        ++wakeups_;
    }
    qcv_.notify_all();
}

// Blocks until registered, until an error is pending or until ctx ends, checked in that order. An
// agent that is already registered returns success and leaves a pending error for someone else to
// take.
Error Agent::WaitRegistered(const gocompat::ContextPtr& ctx) {
    std::weak_ptr<Agent> weak = weak_from_this();
    const auto hook = ctx->Done().onRaise([weak] {
        if (auto a = weak.lock()) a->wakeWaiters();
    });
    Error result;
    {
        std::unique_lock lock(qmu_);
        for (;;) {
            bool reg;
            {
                // smu_ is taken inside qmu_ here, so code that holds smu_ must not go on to lock
                // qmu_.
                std::lock_guard s(smu_);
                reg = registered_;
            }
            if (reg) break;
            if (errQ_) {
                result = *errQ_;
                // A pending error is handed out once; taking it makes room for the next.
                errQ_.reset();
                break;
            }
            if (ctx->done()) {
                result = ctx->Err();
                break;
            }
            qcv_.wait(lock);
        }
    }
    ctx->Done().remove(hook);
    return result;
}

std::optional<Error> Agent::TakeError() {
    std::lock_guard lock(qmu_);
    std::optional<Error> e = std::move(errQ_);
    // Moving from an optional leaves it engaged, so the reset is needed to mark the slot empty.
    errQ_.reset();
    return e;
}

Result<std::shared_ptr<Session>> Agent::Connect(const gocompat::ContextPtr& ctx, const std::string& macDevice) {
    if (auto err = WaitRegistered(ctx)) return err;
    {
        std::lock_guard lock(qmu_);
        // An introduction left over from an earlier Connect would otherwise be taken for the
        // answer to this one.
        introQ_.reset();
    }
    std::weak_ptr<Agent> weak = weak_from_this();
    const auto hook = ctx->Done().onRaise([weak] {
        if (auto a = weak.lock()) a->wakeWaiters();
    });
    // Removes the context hook on each of the return paths below.
    struct Unhook {
        const gocompat::ContextPtr& ctx;
        std::uint64_t id;
        ~Unhook() { ctx->Done().remove(id); }
    } unhook{ctx, hook};

    std::shared_ptr<Session> session;
    // Asks for an introduction once a second until one for macDevice arrives. Each round has its
    // own timer and flag.
    while (!session) {
        wire::Connect req;
        req.Peer = macDevice;
        if (auto dg = request(wire::TypeConnect, req, reqLog::conn); dg.ok()) writeTo(dg.value, Server());
        // Shared with the timer callback, so one that fires late writes to a flag that still
        // exists and does not end a later round.
        auto tick = std::make_shared<std::atomic<bool>>(false);
        common::Timer timer = common::Timer::after(scheduler(), 1s, [weak, tick] {
            tick->store(true);
            if (auto a = weak.lock()) a->wakeWaiters();
        });
        for (;;) {
            std::optional<wire::Peer> intro;
            {
                std::unique_lock lock(qmu_);
                // The conditions are tested in a fixed order below: the context, then an error,
                // then an introduction, and only then a closed agent.
                qcv_.wait(lock, [&] { return ctx->done() || tick->load() || errQ_ || introQ_ || closed(); });
                if (ctx->done()) return ctx->Err();
                if (errQ_) {
                    Error e = *errQ_;
                    errQ_.reset();
                    return e;
                }
                if (introQ_) {
                    intro = std::move(introQ_);
                    introQ_.reset();
                } else if (closed()) {
                    return net::ErrClosed;
                }
            }
            if (!intro) break;  // a second passed: send again
            // An introduction for another device is dropped, and the wait goes on within the same
            // second.
            if (intro->PeerDevice != macDevice) continue;
            auto s = startSession(*intro);
            if (!s.ok()) return s.err;
            session = s.value;
            break;
        }
    }

    // Wait for the session to become established. A session that ends
    // before that never will: give up at once instead of waiting for ctx.
    const auto estHook = session->Established().onRaise([weak] {
        if (auto a = weak.lock()) a->wakeWaiters();
    });
    const auto doneHook = session->Done().onRaise([weak] {
        if (auto a = weak.lock()) a->wakeWaiters();
    });
    Result<std::shared_ptr<Session>> out;
    {
        std::unique_lock lock(qmu_);
        // The predicate is tested before sleeping, so a signal raised before its hook was set is
        // still seen.
        qcv_.wait(lock, [&] {
            return session->Established().raised() || session->Done().raised() || ctx->done() || closed();
        });
    }
    session->Established().remove(estHook);
    session->Done().remove(doneHook);
    // Checked before the context, so a session established just as ctx ends is still returned.
    if (session->Established().raised()) return session;
    if (ctx->done()) {
        // The caller never receives this session, so it has to be closed here.
        session->Close();
        return ctx->Err();
    }
    session->Close();
    return Error::New("roamwise: session ended before it was established");
}

// ---- receiving ----

void Agent::readLoop() {
    common::setCurrentThreadName("rw.agent.read");
    std::vector<std::uint8_t> buf(wire::MaxDatagram);
    for (;;) {
        net::AddrPort from;
        auto n = conn_->ReadFrom(buf, from);
        if (!n.ok()) {
            if (closed() || n.err == net::ErrClosed) return;
            // Any other read error is passed over; one failed receive must not end the agent.
            continue;
        }
        // The view points into buf, which the next read overwrites, so a handler must copy what it
        // wants to keep. Handlers run on this thread and hold up further datagrams until they
        // return.
        handlePacket(ByteView(buf.data(), n.value), from);
    }
}

std::shared_ptr<Session> Agent::lookup(ByteView id) {
    if (id.size() != 16) return nullptr;
    SessionID key;
    std::copy(id.begin(), id.end(), key.begin());
    std::lock_guard lock(tmu_);
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
}

// Sorts a datagram by its first bytes: rendezvous magic, relay magic, or a one-byte packet kind
// sent directly by a peer. What fits none of these, is too short or names no known session is
// dropped without an answer.
void Agent::handlePacket(ByteView d, const net::AddrPort& from) {
    if (d.empty()) return;
    if (d.size() > 4 && startsWith(d, wire::MagicRendezvous)) {
        // Only configured server addresses may speak the rendezvous protocol. servers_ is read
        // without a lock because it does not change after construction.
        if (std::find(servers_.begin(), servers_.end(), from) != servers_.end()) handleServerPacket(d, from);
        return;
    }
    if (d.size() > 4 && startsWith(d, wire::MagicRelay)) {
        switch (d[4]) {
        case wire::TypeAllocated:
            // With authentication on, only the signed form of this answer, handled below, counts.
            if (UDPAuth()) return;
            handleRelayAllocated(d.subspan(wire::HeaderSize), from);
            return;
        case wire::TypeRelayData: {
            auto rd = wire::ParseRelayData(d);
            if (!rd.ok()) return;
            auto s = lookup(rd.value.session);
            // Relay traffic must come from the very relay this session uses; the last argument of
            // handlePeer marks the packet as relayed.
            if (!s || from != s->relayAddr()) return;
            s->handlePeer(rd.value.packet, from, true);
            return;
        }
        case wire::TypeAllocated | wire::SignedBit: {
            auto body = openAnswer(d);
            if (!body) return;
            wire::Allocated a;
            // Unmarshal returns an error, so a true value here means the body could not be read.
            if (wire::Unmarshal(*body, a)) return;
            auto id = sessionFromHex(a.Session);
            if (!id) return;
            auto s = lookup(*id);
            if (!s || from != s->relayAddr()) return;
            // Comes after the other checks because it uses up the nonce; an answer from the wrong
            // address must not spend it.
            if (!answered(reqLog::alloc, a.stamp.RE)) return;
            s->relayAllocated(a.Session, a.Ready, a.Bound, a.Cookie);
            return;
        }
        default:
            return;
        }
    }
    const std::uint8_t kind = d[0];
    if (kind >= PktProbe && kind <= PktHandshake2) {
        // One kind byte and a 16-byte session id must be present, 17 bytes at least.
        if (d.size() <= 16) return;
        if (auto s = lookup(d.subspan(1, 16))) s->handlePeer(d, from, false);
        return;
    }
    if (kind == PktData) {
        if (d.size() <= 4) return;
        std::shared_ptr<Session> s;
        {
            std::lock_guard lock(tmu_);
            // Data packets carry a 4-byte big-endian index from newIdx in place of the 16-byte
            // session id.
            auto it = byIdx_.find(common::loadBE32(d.data() + 1));
            if (it != byIdx_.end()) s = it->second;
        }
        if (s) s->handlePeer(d, from, false);
    }
}

void Agent::handleRelayAllocated(ByteView body, const net::AddrPort& from) {
    wire::Allocated a;
    if (wire::Unmarshal(body, a)) return;
    auto id = sessionFromHex(a.Session);
    if (!id) return;
    auto s = lookup(*id);
    if (!s || from != s->relayAddr()) return;
    s->relayAllocated(a.Session, a.Ready, a.Bound, a.Cookie);
}

void Agent::handleServerPacket(ByteView d, const net::AddrPort& from) {
    auto h = wire::ReadHeader(d);
    if (!h) return;
    if (h->isSigned) {
        auto body = openAnswer(d);
        if (!body) return;
        switch (h->type) {
        case wire::TypeRegistered: {
            wire::Registered r;
            if (wire::Unmarshal(*body, r)) return;
            // The nonce is checked before the clock is learned, so a stale or repeated answer
            // cannot shift the offset.
            if (!answered(reqLog::reg, r.stamp.RE)) return;
            {
                std::lock_guard lock(smu_);
                learnClockLocked(r.stamp.TS);
            }
            handleRegistered(r, from);
            return;
        }
        case wire::TypePeer: {
            wire::Peer p;
            if (wire::Unmarshal(*body, p)) return;
            // An initiator's introduction answers its own connect request and uses up that nonce.
            // The other side did not ask, so its introduction is matched to a recent registration
            // in freshPeer.
            if (p.Initiator ? !answered(reqLog::conn, p.stamp.RE) : !freshPeer(p)) return;
            handlePeerIntro(p);
            return;
        }
        case wire::TypeError: {
            wire::Error e;
            if (wire::Unmarshal(*body, e)) return;
            // An error may answer a registration or a connect request, so both logs are searched.
            if (!answered(reqLog::reg, e.stamp.RE) && !answered(reqLog::conn, e.stamp.RE)) return;
            if (e.Code == "clock") {
                std::int64_t before, after;
                {
                    std::lock_guard lock(smu_);
                    before = offsetMs_;
                    learnClockLocked(e.stamp.TS);
                    // Lets request times go down again. Had the last one been 9000 and the
                    // corrected time 5000, the next would otherwise be 9001 and as wrong as
                    // before.
                    lastTS_ = 0;
                    after = offsetMs_;
                }
                logf("roamwise: the server refused this agent's request time; offset " +
                     V(Duration(std::chrono::milliseconds(after))) + ", was " +
                     V(Duration(std::chrono::milliseconds(before))));
                // A clock error is not passed to waiters: the next request already uses the new
                // offset.
                return;
            }
            handleError(e);
            return;
        }
        default:
            return;
        }
    }
    if (UDPAuth()) return;
    switch (h->type) {
    case wire::TypeRegistered: {
        wire::Registered r;
        if (wire::Unmarshal(d.subspan(wire::HeaderSize), r)) return;
        handleRegistered(r, from);
        return;
    }
    case wire::TypePeer: {
        wire::Peer p;
        if (wire::Unmarshal(d.subspan(wire::HeaderSize), p)) return;
        handlePeerIntro(p);
        return;
    }
    case wire::TypeError: {
        wire::Error e;
        if (wire::Unmarshal(d.subspan(wire::HeaderSize), e)) return;
        handleError(e);
        return;
    }
    default:
        return;
    }
}

// Accepts an unrequested introduction if it names a registration nonce of the last 120 seconds and
// a session id not seen before. The nonce is not used up, so one registration can bring several
// sessions.
bool Agent::freshPeer(const wire::Peer& p) {
    auto id = sessionFromHex(p.Session);
    if (!id) return false;
    std::lock_guard lock(smu_);
    const auto now = clock().now();
    const bool known = std::any_of(regLog_.begin(), regLog_.end(), [&](const sentReq& e) {
        return !p.stamp.RE.empty() && e.nonce == p.stamp.RE && now - e.at <= kIntroWindow;
    });
    if (!known || peerSeen_.count(*id)) return false;
    // Old ids are swept only once the table has passed 256 entries, which spares most calls the
    // walk.
    if (peerSeen_.size() > kPeerSeenPrune) {
        for (auto it = peerSeen_.begin(); it != peerSeen_.end();)
            it = now - it->second > kPeerSeenKeep ? peerSeen_.erase(it) : std::next(it);
    }
    peerSeen_[*id] = now;
    return true;
}

void Agent::handleRegistered(const wire::Registered& r, const net::AddrPort& from) {
    // The address first, so that whoever sees the agent registered also
    // sees what the server observed.
    {
        std::lock_guard lock(tmu_);
        observed_ = r.Observed;
    }
    bool first = false;
    {
        std::lock_guard lock(smu_);
        if (!server_) {
            // The first server to answer is chosen and stays so until registerPass finds it quiet.
            server_ = from;
            first = true;
        }
        lastRegAnswer_ = clock().now();
        registered_ = true;
    }
    if (first) logf("roamwise: using server " + from.String());
    wakeWaiters();
}

void Agent::handlePeerIntro(const wire::Peer& p) {
    if (p.Initiator) {
        {
            std::lock_guard lock(qmu_);
            if (introQ_) return;  // full: the newer one is dropped
            introQ_ = p;
            ++wakeups_;
        }
        qcv_.notify_all();
        return;
    }
    // The side that did not ask starts its session at once, on the reader thread; there is no
    // caller to return a failure to, so it is only logged.
    auto s = startSession(p);
    if (!s.ok()) logf("roamwise: session refused: " + V(s.err));
}

void Agent::handleError(const wire::Error& e) {
    ServerError se{e.Code, e.Message};
    // With a ConfirmRefusal hook, a refused token is not reported on the word of this datagram
    // alone.
    if (e.Code == "bad_token" && cfg_.ConfirmRefusal) {
        confirmRefusal(se);
        return;
    }
    logf("roamwise: server says " + e.Code + ": " + e.Message);
    {
        std::lock_guard lock(qmu_);
        // The first error stays until somebody takes it; later ones are only logged.
        if (errQ_) return;
        errQ_ = se.err();
        ++wakeups_;
    }
    qcv_.notify_all();
}

void Agent::confirmRefusal(const ServerError& se) {
    {
        std::lock_guard lock(smu_);
        // One confirmation runs at a time, and a new one waits until RefusalRecheck has passed
        // since the last ended, however many refusals arrive.
        if (confirming_) return;
        if (lastConfirmEnd_ && clock().now() - *lastConfirmEnd_ < cfg_.RefusalRecheck) return;
        confirming_ = true;
    }
    logf("roamwise: server says " + se.Code + " over UDP: " + se.Message + "; confirming before acting on it");
    std::weak_ptr<Agent> weak = weak_from_this();
    auto confirm = cfg_.ConfirmRefusal;
    // Runs on the pool so that the reader thread can go on receiving while the hook works.
    common::globalPool().async([weak, confirm, se] {
        Error err = confirm(se);
        auto a = weak.lock();
        if (!a) return;
        {
            std::lock_guard lock(a->smu_);
            a->confirming_ = false;
            a->lastConfirmEnd_ = a->clock().now();
        }
        // An empty result means the refusal was not confirmed, and nothing is reported. A
        // confirmed one replaces an error already pending, unlike in handleError.
        if (err && !a->closed()) {
            {
                std::lock_guard lock(a->qmu_);
                a->errQ_ = err;
                ++a->wakeups_;
            }
            a->qcv_.notify_all();
        }
    });
}

// ---- sessions ----

Result<std::shared_ptr<Session>> Agent::startSession(const wire::Peer& intro) {
    auto id = sessionFromHex(intro.Session);
    if (!id) return Error::New("bad session id");
    Session::Params p;
    p.id = *id;
    p.initiator = intro.Initiator;
    p.ticket = intro.Ticket;
    p.peerDevice = intro.PeerDevice;
    if (intro.Relay.empty()) {
        // Without a relay in the introduction, the server itself serves as one.
        p.relay = Server();
    } else {
        auto r = net::ParseAddrPort(intro.Relay);
        if (!r) return Error::New("bad relay address: not an ip:port");
        p.relay = r->Unmap();
    }
    Bytes peerKey = cfg_.PeerStatic;
    if (cfg_.VerifyPeer) {
        auto v = cfg_.VerifyPeer(intro);
        if (!v.ok()) return v.err;
        // A key returned by VerifyPeer takes the place of the configured one.
        peerKey = v.value;
    }
    auto shared = noise::dh(cfg_.Static.Private, peerKey);
    if (!shared.ok()) return shared.err;
    // dh has already refused a key that is not 32 bytes long, and this copy into a fixed array
    // relies on it.
    std::copy(peerKey.begin(), peerKey.end(), p.peerStatic.begin());
    p.probeKey = noise::hmacSHA256(shared.value, {common::view(wire::labels::ProbeKey)});

    const auto own = localCandidates();
    const bool dual = conn_->dualStack();
    for (const auto& c : intro.Candidates) {
        // An address that is also one of ours would send probes back to this agent.
        if (std::find(own.begin(), own.end(), c) != own.end()) continue;
        auto ap = net::ParseAddrPort(c);
        // A candidate that cannot be parsed is skipped; the others remain usable.
        if (!ap) continue;
        const net::AddrPort u = ap->Unmap();
        if (cfg_.SkipVPN && u.ip.is4() && inCGNAT(u.ip)) continue;
        if (u.ip.is4() || dual) p.candidates.push_back(u);
    }

    std::shared_ptr<Session> s, evict;
    {
        std::lock_guard lock(tmu_);
        // Close sets closed_ before it locks tmu_ to collect the sessions. So either this check
        // sees the flag, or the session added below is in the table in time to be collected.
        if (closed()) return net::ErrClosed;
        // A repeated introduction gets the session that already exists, not a second one under the
        // same id.
        if (auto it = sessions_.find(*id); it != sessions_.end()) return it->second;
        if (int(sessions_.size()) >= cfg_.MaxSessions) {
            for (auto& [sid, other] : sessions_) {
                if (other->isEstablished()) continue;
                // At the limit, the longest-waiting session that is not yet established gives way.
                // Established ones are never evicted; if all are, the new session is refused.
                if (!evict || other->Start() < evict->Start()) evict = other;
            }
            if (!evict) return ErrTooManySessions;
        }
        s = std::make_shared<Session>(shared_from_this(), std::move(p), clock().now());
        sessions_[*id] = s;
    }
    // Closed outside tmu_, which removeSession and dropIdx lock themselves. The table may
    // therefore be one over the limit for a moment.
    if (evict) evict->Close();
    s->run();
    return s;
}

std::uint32_t Agent::newIdx(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(tmu_);
    for (;;) {
        std::uint8_t b[4];
        common::crypto::secureRandom(b);
        const std::uint32_t idx = common::loadBE32(b);
        // Zero is never handed out. The test and the insertion share one lock, so two sessions
        // cannot get the same index.
        if (idx == 0 || byIdx_.count(idx)) continue;
        byIdx_[idx] = s;
        return idx;
    }
}

void Agent::dropIdx(std::uint32_t idx) {
    std::lock_guard lock(tmu_);
    byIdx_.erase(idx);
}

void Agent::removeSession(Session* s) {
    std::shared_ptr<Session> keep;  // released after the lock
    // Declared before the lock so that they are destroyed after it: a last reference dropped here
    // would otherwise run the session's destructor with tmu_ held.
    std::vector<std::shared_ptr<Session>> refs;
    std::lock_guard lock(tmu_);
    // The pointer is compared as well as the id, so that another session stored under the same id
    // is left in place.
    if (auto it = sessions_.find(s->ID()); it != sessions_.end() && it->second.get() == s) {
        keep = it->second;
        sessions_.erase(it);
    }
    for (auto it = byIdx_.begin(); it != byIdx_.end();) {
        if (it->second.get() == s) {
            refs.push_back(it->second);
            it = byIdx_.erase(it);
        } else {
            ++it;
        }
    }
}

void Agent::sendAllocate(const Session& s, const std::string& cookie) {
    wire::Allocate a;
    a.Session = common::hex(s.ID());
    a.Ticket = s.ticket();
    a.Cookie = cookie;
    auto dg = request(wire::TypeAllocate, a, reqLog::alloc);
    if (dg.ok()) writeTo(dg.value, s.relayAddr());
}

// Closes the other sessions with the same PeerDevice, leaving s as the one in use. Start times are
// not compared, so s should be the newest when this is called.
void Agent::replaceOlder(const Session& s) {
    std::vector<std::shared_ptr<Session>> older;
    {
        std::lock_guard lock(tmu_);
        for (auto& [id, other] : sessions_)
            if (other.get() != &s && other->PeerDevice == s.PeerDevice) older.push_back(other);
    }
    for (auto& o : older) o->Close();
}

void Agent::sessionEstablished(const std::shared_ptr<Session>& s) {
    // An initiator's session is returned by Connect; the callback is only for sessions the other
    // side asked for.
    if (s->Initiator()) return;
    std::function<void(std::shared_ptr<Session>)> cb;
    std::uint64_t which = 0;
    {
        std::lock_guard lock(tmu_);
        cb = onSession_;
        // The number is taken together with the callback and compared again when the call starts,
        // so a call queued before OnSession or Close replaced the callback does nothing.
        which = sessionCallback_;
    }
    if (!cb) return;
    std::weak_ptr<Agent> weak = weak_from_this();
    common::globalPool().async([weak, which, cb, s] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->tmu_);
            if (self->closed() || self->sessionCallback_ != which) return;
            // Counted under the same lock as the check, so replaceSessionCallback either sees this
            // call and waits for it, or has already made it stale.
            ++self->sessionCallsRunning_;
        }
        inSessionCallback = true;
        cb(s);
        inSessionCallback = false;
        {
            std::lock_guard lock(self->tmu_);
            --self->sessionCallsRunning_;
        }
        self->sessionCallsDone_.notify_all();
    });
}

}  // namespace roamwise::peer
