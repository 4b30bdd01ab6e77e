/*
 * Binds the two sides of a session to their sockets and addresses and passes datagrams between
 * them. Serve feeds each datagram to handle, which sends allocations towards bind and data to
 * forward. Data is accepted just from an endpoint that bind has entered in byEnd_, so a side must
 * allocate before it sends. One mutex guards all session tables; byID_ owns the sessions and the
 * other tables hold plain pointers to them. Sessions therefore end through endLocked, which clears
 * those pointers before it frees the session.
 */
#include "roamwise/internal/server/relay.h"

#include <algorithm>
#include <cstring>

#include "common/Crypto.h"
#include "common/Thread.h"
#include "roamwise/internal/server/server.h"
#include "roamwise/internal/wire/labels.h"

namespace roamwise::server {

using common::ByteView;
namespace json = gocompat::json;

json::Value ToJSON(const RelayStats& s) {
    json::Value o = json::Value::Object();
    o.set("active_sessions", json::Value::Int(s.ActiveSessions));
    o.set("ended_sessions", json::Value::Int(s.EndedSessions));
    o.set("bytes_relayed", json::Value::Int(s.BytesRelayed));
    o.set("packets", json::Value::Int(s.Packets));
    o.set("dropped_over_cap", json::Value::Int(s.DroppedOverCap));
    o.set("canary_hits", json::Value::Int(s.CanaryHits));
    o.set("sessions_refused", json::Value::Int(s.SessionsRefused));
    return o;
}

namespace {

// Copying avoids a misaligned read, since a byte pointer need not be aligned for 64 bits.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The shifts of h make the order of the mixed values count, so an ID with its halves swapped
// normally hashes differently.
std::size_t mix(std::size_t h, std::uint64_t v) {
    return h ^ (std::size_t(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

std::string_view asText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::size_t SessionIDHash::operator()(const SessionID& id) const noexcept {
    return mix(load64(id.data()), load64(id.data() + 8));
}

std::size_t EndKeyHash::operator()(const EndKey& k) const noexcept {
    std::size_t h = SessionIDHash{}(k.sid);
    h = mix(h, reinterpret_cast<std::uintptr_t>(k.end.conn));
    // The port fills the low 16 bits and the address sits above it. Widening to 64 bits first
    // keeps the top of the address from being shifted out.
    return mix(h, std::uint64_t(k.end.addr.ip) << 16 | k.end.addr.port);
}

Relay::Relay(common::Bytes secret, std::int64_t capBps, int maxPerAccount, common::Bytes canary, Server& srv,
             const common::Clock& clock)
    : secret_(std::move(secret)),
      capBps_(capBps),
      maxPerAccount_(maxPerAccount),
      canary_(std::move(canary)),
      srv_(srv),
      clock_(clock) {
    // A key derived under its own label keeps cookies apart from tickets, which are checked with
    // the secret itself.
    const auto key = common::crypto::hmacSha256(secret_, common::view(wire::labels::RelayCookie));
    cookieKey_.assign(key.begin(), key.end());
}

Relay::~Relay() = default;

void Relay::Serve(UDPConn& conn) {
    ReadLoop loop;
    loop.run(conn, [&](ByteView d, const Addr& from) { handle(conn, d, from); });
}

void Relay::handle(UDPConn& conn, ByteView datagram, const Addr& sender) {
    // The length test must come first, because the magic and the type byte are read without
    // further checks. Whatever does not fit is dropped without an answer.
    if (datagram.size() < wire::HeaderSize || asText(datagram.first(4)) != wire::MagicRelay) return;
    switch (datagram[4]) {
    case wire::TypeAllocate:
        allocate(conn, datagram.subspan(wire::HeaderSize), sender);
        return;
    case wire::TypeRelayData:
        forward(conn, datagram, sender);
        return;
    case wire::TypeAllocate | wire::SignedBit:
        if (!srv_.cfg.LegacyUDP) allocateSigned(conn, datagram, sender);
        return;
    default:
        return;
    }
}

// The unsigned route. Each failed check returns silently and before bind, so a refused request
// neither changes a table nor learns the reason.
void Relay::allocate(UDPConn& conn, ByteView body, const Addr& sender) {
    wire::Allocate req;
    if (wire::Unmarshal(body, req)) return;
    auto ticket = token::VerifyTicket(secret_, req.Ticket, clock_.wallNow());
    if (!ticket.ok()) return;
    const token::Ticket& t = ticket.value;
    if (t.S != req.Session) return;
    if (srv_.requireAuth(t.D)) return;
    if (!srv_.onAccount(t.D, t.A, false)) return;
    const auto r = bind(conn, sender, t.S, t.D, t.A, t.E, t.P, t.I);
    if (!r.ok) return;
    wire::Allocated answer;
    answer.Session = req.Session;
    answer.Ready = r.ready;
    // The side that allocates first is told ready is false. It is not notified here when the other
    // side binds, but allocating again gives it the new state.
    if (auto d = srv_.encode(wire::TypeAllocated, answer, nullptr, true)) conn.writeTo(*d, sender);
}

// Finds or creates the session, then ties the device's side of it to this socket and address. For
// a session that exists, account, expiry, peer and issued are ignored and the values of the first
// allocation stay. An empty result means refused.
Relay::BindResult Relay::bind(UDPConn& conn, const Addr& sender, std::string_view sessionHex,
                              const std::string& device, const std::string& account, std::int64_t expiry,
                              const std::string& peer, std::int64_t issued) {
    const auto raw = common::fromHex(sessionHex);
    if (!raw || raw->size() != 16) return {};
    SessionID sid;
    std::copy(raw->begin(), raw->end(), sid.begin());

    std::lock_guard lock(mu_);
    RelaySession* s = nullptr;
    if (auto it = byID_.find(sid); it != byID_.end()) {
        s = it->second.get();
    } else {
        // Two equal names would leave no way to tell the sides apart.
        if (peer.empty() || peer == device) return {};
        // Sorting the two devices gives one key for the pair, whichever of them allocates first.
        const std::string pair = account + "/" + std::min(device, peer) + "/" + std::max(device, peer);
        // This lookup inserts an empty list for a new pair. That is why the count below skips
        // empty lists and the refusal erases the entry again.
        auto& list = byPair_[pair];
        if (list.empty()) {
            // The limit counts device pairs, not sessions, and a pair already in the table is not
            // checked against it.
            std::size_t pairs = 0;
            for (const auto& [p, sessions] : byPair_)
                if (!sessions.empty() && sessions.front()->account == account) ++pairs;
            if (pairs >= std::size_t(maxPerAccount_)) {
                byPair_.erase(pair);
                refused_.fetch_add(1, std::memory_order_relaxed);
                return {};
            }
        }
        // A pair keeps its live session and at most two waiting ones.
        for (;;) {
            // With a live session and two waiting ones issued at 100 and 200, the one from 100
            // ends. One is left waiting, the loop stops, and the new session becomes the second.
            // The live one is never picked.
            const auto liveIt = live_.find(pair);
            RelaySession* liveSess = liveIt == live_.end() ? nullptr : liveIt->second;
            auto& current = byPair_[pair];
            RelaySession* oldest = nullptr;
            std::size_t waiting = 0;
            for (RelaySession* w : current) {
                if (w == liveSess) continue;
                ++waiting;
                // Age goes by ticket issue time; the creation number decides between tickets
                // issued in the same millisecond.
                if (!oldest || w->issued < oldest->issued || (w->issued == oldest->issued && w->made < oldest->made))
                    oldest = w;
            }
            if (waiting < 2) break;
            endLocked(oldest);
        }
        auto fresh = std::make_unique<RelaySession>();
        s = fresh.get();
        s->id = sid;
        s->account = account;
        s->pair = pair;
        s->issued = issued;
        s->exp = expiry;
        s->devices = {device, peer};
        s->last = s->refill = clock_.now();
        // The bucket starts full with a quarter second of traffic. The cap is in bits, so
        // 8,000,000 bit/s gives 1,000,000 bytes/s and a bucket of 250,000 bytes.
        s->tokens = capBps_ > 0 ? double(capBps_) / 32 : 0;
        s->made = ++made_;
        byPair_[pair].push_back(s);
        byID_.emplace(sid, std::move(fresh));
    }
    int side = -1;
    for (int i = 0; i < 2; ++i)
        if (s->devices[std::size_t(i)] == device) side = i;
    // Knowing a session ID is not enough: a device that is neither of the two is refused.
    if (side < 0) return {};
    const Endpoint here{&conn, sender};
    // A side that returns from another address or socket gives up its old key; otherwise data from
    // the old place would still be forwarded.
    if (s->bound[std::size_t(side)] && !(s->ends[std::size_t(side)] == here))
        byEnd_.erase(EndKey{s->ends[std::size_t(side)], sid});
    s->ends[std::size_t(side)] = here;
    s->bound[std::size_t(side)] = true;
    byEnd_[EndKey{here, sid}] = Binding{s, side};
    return {s->bound[0] && s->bound[1], true};
}

void Relay::forward(UDPConn& conn, ByteView datagram, const Addr& sender) {
    if (datagram.size() < wire::RelayHeaderSize) return;
    // The key joins socket, sender and session ID, so the right ID from an unbound address finds
    // nothing.
    EndKey key{{&conn, sender}, {}};
    std::memcpy(key.sid.data(), datagram.data() + wire::HeaderSize, key.sid.size());
    Endpoint to;
    {
        std::lock_guard lock(mu_);
        const auto it = byEnd_.find(key);
        if (it == byEnd_.end()) return;
        RelaySession* s = it->second.sess;
        const std::size_t other = std::size_t(1 - it->second.side);
        if (!s->bound[other]) return;
        if (s->exp < token::unixSeconds(clock_.wallNow())) return;
        const auto now = clock_.now();
        if (capBps_ > 0) {
            const double elapsedNs = double(std::chrono::nanoseconds(now - s->refill).count());
            // Nanoseconds times bits per second, divided by 8e9, gives bytes. At 8,000,000 bit/s,
            // 1 ms earns 1,000 bytes, and the bucket never exceeds its quarter second.
            s->tokens = std::min(s->tokens + elapsedNs * double(capBps_) / 8e9, double(capBps_) / 32);
            s->refill = now;
            // An oversized datagram is dropped whole and costs no tokens, so the bucket goes on
            // filling.
            if (s->tokens < double(datagram.size())) {
                s->dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            s->tokens -= double(datagram.size());
        }
        if (!s->live) {
            // The pair's newest session carries data now; the old one ends.
            if (const auto liveIt = live_.find(s->pair); liveIt != live_.end()) endLocked(liveIt->second);
            // Must follow the ending of the old session. Stored earlier, s would be what the
            // lookup finds, and it would be ended itself.
            live_[s->pair] = s;
            s->live = true;
        }
        // Set for forwarded datagrams alone, so neither dropped ones nor repeated allocations hold
        // off the idle limit.
        s->last = now;
        s->bytes.fetch_add(std::int64_t(datagram.size()), std::memory_order_relaxed);
        s->packets.fetch_add(1, std::memory_order_relaxed);
        // The endpoint is copied because the session may be freed once the lock is released, and
        // the send runs outside it.
        to = s->ends[other];
    }
    // An empty pattern would match every datagram, hence the test before the search. A hit is
    // counted and the datagram is still sent.
    if (!canary_.empty() && std::search(datagram.begin(), datagram.end(), canary_.begin(), canary_.end()) !=
                                datagram.end())
        canaryN_.fetch_add(1, std::memory_order_relaxed);
    total_.fetch_add(std::int64_t(datagram.size()), std::memory_order_relaxed);
    to.conn->writeTo(datagram, to.addr);
}

// The caller holds mu_ and must not use s afterwards, nor be iterating over byID_.
void Relay::endLocked(RelaySession* s) {
    for (std::size_t i = 0; i < 2; ++i)
        if (s->bound[i]) byEnd_.erase(EndKey{s->ends[i], s->id});
    if (auto it = byPair_.find(s->pair); it != byPair_.end()) {
        std::erase(it->second, s);
        if (it->second.empty()) byPair_.erase(it);
    }
    // Ending a waiting session must leave the pair's live entry alone.
    if (auto it = live_.find(s->pair); it != live_.end() && it->second == s) live_.erase(it);
    ended_.fetch_add(1, std::memory_order_relaxed);
    byID_.erase(s->id);  // frees s
}

void Relay::reap() {
    const auto now = clock_.now();
    const auto nowSec = token::unixSeconds(clock_.wallNow());
    std::lock_guard lock(mu_);
    // Collected first, because endLocked erases from the table being walked.
    std::vector<RelaySession*> doomed;
    // Both limits are strict: a session idle for exactly 120 s stays, and so does one in its
    // expiry second. Idle time uses the steady clock, expiry the wall clock.
    for (const auto& [id, s] : byID_)
        if (now - s->last > IdleLimit || s->exp < nowSec) doomed.push_back(s.get());
    for (RelaySession* s : doomed) endLocked(s);
}

void Relay::RevokeDevice(const std::string& device) {
    std::lock_guard lock(mu_);
    std::vector<RelaySession*> doomed;
    for (const auto& [id, s] : byID_)
        if (s->devices[0] == device || s->devices[1] == device) doomed.push_back(s.get());
    for (RelaySession* s : doomed) endLocked(s);
}

RelayStats Relay::Stats() {
    std::lock_guard lock(mu_);
    RelayStats out;
    out.ActiveSessions = int(byID_.size());
    out.EndedSessions = ended_.load();
    out.BytesRelayed = total_.load();
    out.CanaryHits = canaryN_.load();
    out.SessionsRefused = refused_.load();
    // These two sums fall when a session ends, while the relayed byte total keeps growing.
    for (const auto& [id, s] : byID_) {
        out.Packets += s->packets.load();
        out.DroppedOverCap += s->dropped.load();
    }
    return out;
}

}  // namespace roamwise::server
