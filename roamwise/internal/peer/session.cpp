/*
 * Keeps one session between two agents connected: it looks for a direct path, falls back to the
 * relay, drives handshakes and rekeys, and pings the other side. Work comes in two ways: run
 * starts a ticker that calls tick for everything that depends on time, and handlePeer sorts
 * incoming packets by their first byte. Both change the same path, relay and ping state, guarded
 * by mu_. Log lines are collected under that lock and written after it is released. The agent is
 * held weakly, so each use must first check that it still exists.
 */
#include "roamwise/internal/peer/session.h"

#include <algorithm>

#include "common/Crypto.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/peer/agent.h"
#include "roamwise/internal/wire/datagram.h"

namespace roamwise::peer {

using namespace std::chrono_literals;
using gocompat::fmt::V;

const Error ErrNotEstablished = Error::New("roamwise: session not established");
const Error ErrKeyWornOut = Error::New("roamwise: key worn out; waiting for a rekey");

namespace {

// Timers handled in tick can fire only on a tick, so the periods below are in effect rounded up to
// the next one.
constexpr auto kTick = 50ms;
constexpr auto kHandshakeLimit = 30s;
constexpr auto kDirectSilence = 6s;
constexpr auto kFastProbe = 100ms;
constexpr auto kSlowProbe = 2s;
constexpr auto kFastProbePeriod = 3s;
constexpr auto kAllocEvery = 300ms;
constexpr auto kHS1Every = 250ms;
constexpr auto kProbeReplyWindow = 5s;
constexpr std::size_t kProbeLog = 64;
// Both the size of the bucket and its refill per second.
constexpr double kReplyRate = 64;

Duration roundMs(common::Duration d) {
    return gocompat::RoundDuration(std::chrono::duration_cast<Duration>(d), 1ms);
}

// A timer that has never fired is due at once; otherwise the period must have passed in full.
bool due(const std::optional<common::SteadyTime>& last, common::SteadyTime t, common::Duration every) {
    return !last || t - *last >= every;
}

}  // namespace

const char* String(pathKind k) {
    switch (k) {
    case pathKind::direct: return "direct";
    case pathKind::relay: return "relay";
    case pathKind::none: break;
    }
    return "none";
}

gocompat::json::Value ToJSON(const PathInfo& p) {
    using gocompat::json::Value;
    Value o = Value::Object();
    o.set("kind", p.Kind);
    o.set("remote", p.Remote);
    o.set("connected_in", Value::Int(p.ConnectedIn.count()));
    o.set("connected_in_ms", Value::Float(p.ConnectedMs));
    o.set("upgrades", Value::Int(p.Upgrades));
    o.set("downgrades", Value::Int(p.Downgrades));
    o.set("rekeys", Value::Int(p.Rekeys));
    return o;
}

// Token bucket for probe replies. It starts full, so 64 replies may go out in a burst; after that
// an empty bucket left alone for 0.25 s holds 16 again. A clock reading earlier than the last one
// adds nothing.
bool replyLimit::take(common::SteadyTime now) {
    if (!last) {
        tokens = kReplyRate;
    } else {
        const double elapsed = std::chrono::duration<double>(now - *last).count();
        tokens = std::min(kReplyRate, tokens + kReplyRate * std::max(0.0, elapsed));
    }
    // Moved even when the reply is refused, because the time up to now has already been turned
    // into tokens. Leaving it would credit the same time twice.
    last = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

// Settings are copied out of the agent here, since the session holds the agent only weakly
// afterwards. The base class is initialised before the members, so it reads p.peerDevice before p
// is moved from.
Session::Session(const std::shared_ptr<Agent>& agent, Params p, common::SteadyTime start)
    : PeerDevice(p.peerDevice),
      agent_(agent),
      p_(std::move(p)),
      start_(start),
      noDirect_(agent->config().NoDirect),
      directTimeout_(agent->config().DirectTimeout),
      rekeyAfter_(agent->config().RekeyAfter),
      rekeyAfterPackets_(agent->config().RekeyAfterPackets),
      static_(agent->config().Static),
      clock_(agent->clock()),
      scheduler_(agent->scheduler()),
      logf_(agent->config().Logf) {}

Session::~Session() {
    std::lock_guard lock(mu_);
    ticker_.cancel();
}

common::SteadyTime Session::now() const { return clock_.now(); }

void Session::log(const std::string& line) const { logf_(line); }

std::string Session::shortID() const { return common::hex(ByteView(p_.id.data(), 4)) + "\u2026"; }

void Session::run() {
    std::weak_ptr<Session> weak = weak_from_this();
    std::lock_guard lock(mu_);
    // Checked under mu_ to order run against Close, which raises done_ before it takes the lock.
    // Either the flag is seen here and no ticker starts, or the ticker is already stored when
    // Close cancels it.
    if (done_.raised()) return;
    // The callback holds a weak pointer because the session owns the timer; a shared one would
    // keep the session alive for as long as it ticks.
    ticker_ = common::Timer::every(scheduler_, kTick, [weak] {
        if (auto s = weak.lock()) s->tick(s->clock_.now());
    });
}

void Session::Close() {
    if (!done_.raise()) return;
    {
        std::lock_guard lock(mu_);
        ticker_.cancel();
    }
    // Called after mu_ is released, so the agent's own work never runs under this session's lock
    // here.
    if (auto a = agent_.lock()) a->removeSession(this);
}

void Session::Goodbye() {
    if (isEstablished()) {
        const std::uint8_t bye[1] = {CtlGoodbye};
        // Datagrams can be lost without notice, so the message goes out three times. It must
        // precede Close, which ends the session.
        for (int i = 0; i < 3; ++i) (void)Send(bye);
    }
    Close();
}

PathInfo Session::Path() {
    std::lock_guard lock(mu_);
    PathInfo p;
    p.Kind = String(path_);
    if (path_ == pathKind::direct) p.Remote = direct_.String();
    if (path_ == pathKind::relay) p.Remote = p_.relay.String();
    p.ConnectedIn = connectedIn_;
    p.ConnectedMs = toMs(connectedIn_);
    p.Upgrades = upgrades_;
    p.Downgrades = downgrades_;
    p.Rekeys = rekeys_;
    return p;
}

peer::RTT Session::RTT() {
    rttStats copy;
    {
        std::lock_guard lock(mu_);
        // Copied so that the sorting in report does not hold up packet handling, which needs the
        // same lock.
        copy = rtt_;
    }
    return copy.report(now());
}

bool Session::Alive(Duration limit) {
    std::optional<common::SteadyTime> lastPong;
    common::SteadyTime established;
    {
        std::lock_guard lock(mu_);
        lastPong = rtt_.lastPong;
        // markEstablished stored connectedIn_ as the time since start_, so the sum gives back the
        // moment of establishment.
        established = start_ + std::chrono::duration_cast<common::Duration>(connectedIn_);
    }
    return alive(lastPong, established, now(), limit);
}

void Session::SetHandler(std::function<void(ByteView)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

// ---- sending ----

bool Session::writeVia(ByteView packet, const net::AddrPort& to, bool viaRelay) {
    auto a = agent_.lock();
    if (!a) return false;
    if (viaRelay) {
        auto framed = wire::EncodeRelayData(p_.id, packet);
        if (!framed.ok()) return false;
        a->writeTo(framed.value, p_.relay);
    } else {
        a->writeTo(packet, to);
    }
    return true;
}

// Takes a snapshot of the path and sends without the lock. A path change in between affects the
// next packet, not this one.
bool Session::writePath(ByteView packet) {
    pathKind kind;
    net::AddrPort direct;
    {
        std::lock_guard lock(mu_);
        kind = path_;
        direct = direct_;
    }
    if (kind == pathKind::none) return false;
    return writeVia(packet, direct, kind == pathKind::relay);
}

void Session::sendAllocate() {
    std::string cookie;
    {
        std::lock_guard lock(mu_);
        cookie = relayCookie_;
    }
    if (auto a = agent_.lock()) a->sendAllocate(*this, cookie);
}

// Layout: type at 0, id at 1 to 16, nonce at 17 to 24, tag at 25 to 40. The tag is an HMAC cut to
// 16 bytes and covers the type, so a probe cannot be passed off as a reply by changing its first
// byte.
Bytes Session::probePacket(std::uint8_t type, ByteView nonce) const {
    const std::uint8_t t[1] = {type};
    const auto tag = noise::hmacSHA256(p_.probeKey, {ByteView(t, 1), ByteView(p_.id), nonce});
    Bytes out;
    out.reserve(ProbeSize);
    out.push_back(type);
    common::append(out, p_.id);
    common::append(out, nonce);
    common::append(out, ByteView(tag.data(), 16));
    return out;
}

bool Session::validProbe(ByteView packet) const {
    // The size must be checked first, because the rest reads at fixed offsets.
    if (packet.size() != ProbeSize) return false;
    if (!std::equal(p_.id.begin(), p_.id.end(), packet.begin() + 1)) return false;
    const auto tag = noise::hmacSHA256(p_.probeKey, {packet.first(1), ByteView(p_.id), packet.subspan(17, 8)});
    // Constant time, so that the duration does not tell how many bytes of the tag matched.
    return common::crypto::constantTimeEqual(ByteView(tag.data(), 16), packet.subspan(25, 16));
}

void Session::sendProbes(common::SteadyTime t) {
    std::array<std::uint8_t, 8> nonce;
    common::crypto::secureRandom(nonce);
    if (p_.initiator) {
        // Only the initiator acts on replies, so only it remembers nonces. The entry is stored
        // before the probe is sent, so that even an immediate reply finds it.
        std::lock_guard lock(mu_);
        if (probes_.size() >= kProbeLog) probes_.pop_front();
        probes_.push_back({nonce, t, false});
    }
    const Bytes probe = probePacket(PktProbe, nonce);
    auto a = agent_.lock();
    if (!a) return;
    // All candidates get the same nonce. The first valid reply uses it up, and that reply's source
    // address becomes the direct path.
    for (const auto& c : p_.candidates) a->writeTo(probe, c);
}

// ---- the tick loop ----

void Session::tick(common::SteadyTime t) {
    if (done_.raised()) return;
    if (ticking_.exchange(true)) return;  // a late tick while the last one runs
    // Resets the flag on every way out, including the early returns.
    struct Clear {
        std::atomic<bool>& f;
        ~Clear() { f.store(false); }
    } clear{ticking_};

    const auto age = t - start_;
    const bool est = isEstablished();
    std::vector<std::string> logs;
    bool askRekey = false;
    pathKind path;
    bool relayReady, relayAsked, directDead, rekeying;
    {
        std::unique_lock lock(mu_);
        if (!est && age > kHandshakeLimit) {
            // Close takes mu_ itself, so the lock has to be released first.
            lock.unlock();
            log("roamwise: session " + shortID() + " never finished its handshake; dropped");
            Close();
            return;
        }
        if (est && path_ == pathKind::direct && t - lastDirectRx_ > kDirectSilence) {
            // Without a ready relay the path stays direct for now. The flag makes the relay step
            // below request an allocation, and relayAllocated completes the move.
            directDead_ = true;
            if (relayReady_) {
                path_ = pathKind::relay;
                ++downgrades_;
                directDead_ = false;
                logs.push_back("roamwise: direct path went quiet, moving to the relay");
            }
        }
        // Key checks.
        if (est && cur_) {
            const auto keyAge = t - cur_->created;
            const std::uint64_t sent = cur_->ctr.load();
            if (p_.initiator) {
                if (!rekeying_ && (keyAge >= rekeyAfter_ || sent >= rekeyAfterPackets_)) startRekeyLocked();
            } else if ((keyAge >= rekeyAfter_ + rekeyAfter_ / 10 || sent >= rekeyAfterPackets_) &&
                       due(rekeyAsked_, t, 1s)) {
                rekeyAsked_ = t;
                askRekey = true;
            }
        }
        // The previous key pair stays usable until prevUntil_; then its index is withdrawn from
        // the agent before the pair is freed.
        if (prev_ && t >= prevUntil_) {
            if (auto a = agent_.lock()) a->dropIdx(prev_->localIdx);
            prev_.reset();
        }
        // Copied after the checks above, so that a path change made in this tick already steers
        // the steps below.
        path = path_;
        relayReady = relayReady_;
        relayAsked = relayAsked_;
        directDead = directDead_;
        rekeying = rekeying_;
    }
    for (const auto& l : logs) log(l);

    // Probing.
    if (!noDirect_ && path != pathKind::direct &&
        due(lastProbe_, t, age <= kFastProbePeriod ? common::Duration(kFastProbe) : common::Duration(kSlowProbe))) {
        lastProbe_ = t;
        sendProbes(t);
    }
    // The relay.
    if ((directDead || (!est && (age >= directTimeout_ || noDirect_))) && !relayReady && due(lastAlloc_, t, kAllocEvery)) {
        lastAlloc_ = t;
        if (!relayAsked) {
            {
                std::lock_guard lock(mu_);
                relayAsked_ = true;
            }
            log("roamwise: no direct path after " + V(roundMs(age)) + ", using the relay");
        }
        sendAllocate();
    }
    // The handshake.
    if (p_.initiator && ((!est && path != pathKind::none) || rekeying)) {
        bool send;
        {
            // Read under the lock because sendHS1 is also called from handleProbe and
            // relayAllocated, outside the tick.
            std::lock_guard lock(mu_);
            send = due(lastHS1_, t, kHS1Every);
        }
        if (send) sendHS1();
    }
    if (askRekey) {
        const std::uint8_t req[1] = {CtlRekey};
        (void)Send(req);
    }
    if (est && due(lastPing_, t, PingInterval)) {
        lastPing_ = t;
        sendPing(t);
    }
}

// ---- receiving ----

void Session::handlePeer(ByteView packet, const net::AddrPort& from, bool viaRelay) {
    if (packet.empty() || done_.raised()) return;
    switch (packet[0]) {
    case PktProbe:
    case PktProbeReply:
        handleProbe(packet, from, viaRelay);
        return;
    case PktHandshake1:
        handleHS1(packet, from, viaRelay);
        return;
    case PktHandshake2:
        handleHS2(packet);
        return;
    case PktData:
        handleData(packet, from, viaRelay);
        return;
    default:
        return;
    }
}

void Session::handleProbe(ByteView packet, const net::AddrPort& from, bool viaRelay) {
    // Probes test the direct path, so one that came through the relay proves nothing and is
    // dropped.
    if (viaRelay || !validProbe(packet)) return;
    const auto t = now();
    if (packet[0] == PktProbe) {
        bool ok;
        {
            std::lock_guard lock(mu_);
            ok = replies_.take(t);
        }
        // Echoes the nonce to the address the probe really came from, which may differ from the
        // listed candidates.
        if (ok) writeVia(probePacket(PktProbeReply, packet.subspan(17, 8)), from, false);
        return;
    }
    if (!p_.initiator) return;
    bool changed = false;
    std::optional<std::string> logLine;
    {
        std::lock_guard lock(mu_);
        // A reply counts only if it matches a nonce sent within the last 5 s and not yet used, so
        // a repeated or late reply cannot change the path.
        auto it = std::find_if(probes_.begin(), probes_.end(), [&](const sentProbe& sp) {
            return !sp.used && t - sp.at <= kProbeReplyWindow &&
                   std::equal(sp.nonce.begin(), sp.nonce.end(), packet.begin() + 17);
        });
        if (it == probes_.end()) return;
        it->used = true;
        // When the path is already direct, the reply uses up its nonce and changes nothing else.
        if (path_ != pathKind::direct) {
            const bool wasRelay = path_ == pathKind::relay;
            path_ = pathKind::direct;
            direct_ = from;
            lastDirectRx_ = t;
            directDead_ = false;
            changed = true;
            if (wasRelay && isEstablished()) {
                ++upgrades_;
                logLine = "roamwise: direct path found at " + from.String() + ", leaving the relay";
            }
        }
    }
    if (logLine) log(*logLine);
    if (!changed) return;
    // Uses the new path at once instead of waiting for the next tick: a keepalive on a working
    // session, a handshake message on one still being set up.
    if (isEstablished()) {
        const std::uint8_t keepalive[1] = {CtlKeepalive};
        (void)Send(keepalive);
    } else {
        sendHS1();
    }
}

void Session::relayAllocated(const std::string& session, bool ready, bool bound, const std::string& cookie) {
    if (session != common::hex(p_.id)) return;
    // An answer with no cookie, or one marked bound, is final and matters only if it says ready.
    // Any other answer hands over a cookie that the next request must carry.
    if (cookie.empty() || bound) {
        if (!ready) return;
        bool wasReady;
        std::optional<std::string> logLine;
        {
            std::lock_guard lock(mu_);
            wasReady = relayReady_;
            relayReady_ = true;
            if (path_ == pathKind::none) {
                path_ = pathKind::relay;
            } else if (path_ == pathKind::direct && directDead_) {
                path_ = pathKind::relay;
                directDead_ = false;
                ++downgrades_;
                logLine = "roamwise: direct path went quiet, moving to the relay";
            }
        }
        if (logLine) log(*logLine);
        if (!wasReady && p_.initiator && !isEstablished()) sendHS1();
        return;
    }
    bool again;
    {
        std::lock_guard lock(mu_);
        // Only a new cookie triggers an immediate retry. A repeated one is left to tick's 300 ms
        // timer, so two sides cannot bounce requests and answers without pause.
        again = cookie != relayCookie_ && !relayReady_;
        relayCookie_ = cookie;
    }
    if (again) sendAllocate();
}

// Adopts the path a packet arrived on. The caller holds mu_ and must write the collected log lines
// after releasing it.
void Session::setPathLocked(bool viaRelay, const net::AddrPort& from, std::vector<std::string>& logs) {
    const auto t = now();
    if (viaRelay) {
        // A relayed packet does not displace a direct path heard from less than 5 s ago. With the
        // last direct packet at 10 s, one relayed at 14 s is ignored and one at 15 s moves the
        // path. A direct packet takes over at once.
        if (path_ == pathKind::direct && t - lastDirectRx_ < 5s) return;
        if (path_ == pathKind::direct) {
            ++downgrades_;
            logs.push_back("roamwise: direct path went quiet, back on the relay");
        }
        path_ = pathKind::relay;
        return;
    }
    if (path_ == pathKind::relay && isEstablished()) {
        ++upgrades_;
        logs.push_back("roamwise: laptop moved to the direct path " + from.String());
    }
    path_ = pathKind::direct;
    direct_ = from;
    lastDirectRx_ = t;
}

void Session::markEstablished() {
    Duration took;
    pathKind kind;
    {
        std::lock_guard lock(mu_);
        // Makes repeated calls harmless: the connection time, log line and signal happen once.
        if (estMarked_) return;
        estMarked_ = true;
        connectedIn_ = std::chrono::duration_cast<Duration>(now() - start_);
        took = connectedIn_;
        kind = path_;
    }
    // Logged before the signal, so that the line comes before anything its
    // waiters do.
    log(std::string("roamwise: connected ") + (p_.initiator ? "to host" : "from laptop") + " via " + String(kind) +
        " in " + V(gocompat::RoundDuration(took, 1ms)));
    established_.raise();
    auto a = agent_.lock();
    // The signal is already raised here, so waiters are released even if the agent is gone.
    if (!a) return;
    a->replaceOlder(*this);
    a->sessionEstablished(shared_from_this());
}

// ---- pings ----

void Session::sendPing(common::SteadyTime) {
    // A result that tests true is an error, so only pings that were really handed over are
    // counted.
    if (Send(pingPayload(clock_.wallNow()))) return;
    std::lock_guard lock(mu_);
    ++rtt_.sent;
}

// Needs a non-empty payload. A ping is answered at once; anything else goes to pongRTT, which
// refuses whatever is not a valid pong.
void Session::handlePing(ByteView payload) {
    if (payload[0] == PingByte) {
        if (auto pong = pongPayload(payload)) (void)Send(*pong);
        return;
    }
    auto rtt = pongRTT(payload, clock_.wallNow());
    if (!rtt) return;
    std::lock_guard lock(mu_);
    // The round trip comes from the wall clock carried in the payload, but the arrival is stored
    // in steady time, which Alive and the silence figure compare against.
    rtt_.record(*rtt, now());
}

}  // namespace roamwise::peer
