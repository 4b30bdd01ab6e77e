// Signed requests: the token body, the device's clock time and a nonce,
// tagged under the device's UDP key; the replay and time window; clock
// hints; the lasting mark of devices that sign; and the relay's address
// cookies.

#include <algorithm>

#include "common/Crypto.h"
#include "roamwise/internal/server/server.h"
#include "roamwise/internal/wire/labels.h"

namespace roamwise::server {

using common::ByteView;
using namespace std::chrono_literals;
namespace json = gocompat::json;

namespace {

// The signing members of a request, read on their own first.
struct AuthBody {
    static constexpr std::string_view goType = "wire.Auth";
    wire::Auth auth;
};
// Reads just the three members needed to find the key, so a request can be checked before its own
// type is decoded. openSigned turns away an empty tb or n; a ts of 0 is left to the window test in
// guard.
void ReadJSON(json::Fields& f, AuthBody& b) {
    f.read("tb", b.auth.TB);
    f.read("ts", b.auth.TS);
    f.read("n", b.auth.N);
}

// Allowed distance of a request's time from the server clock, in either direction; exactly 60000
// ms still passes.
constexpr std::int64_t GuardWindowMs = 60'000;
// Must not be shorter than the window. An entry is dropped once its time is over 120 s old, and by
// then a replay of it already fails the 60 s test.
constexpr std::int64_t GuardKeepMs = 120'000;
// One allowance per device, shared by clock hints and expired-token answers.
constexpr auto HintEvery = 1s;
constexpr std::size_t MaxNonce = 64;

std::int64_t unixMs(common::WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Gives the request only when its tag, expiry and time all hold. The key depends on the token body
// inside the datagram, so the body is decoded twice: first for the signing members, then as Msg
// once the tag is proven. Malformed or badly tagged input gets no answer; a stale time or an
// expired token may get a signed error through reply.
template <class Msg>
std::optional<SignedReq> Server::openSigned(ByteView datagram, std::uint8_t kind, Msg& msg, const ReplyFunc& reply) {
    // The length test keeps the unsigned subtraction below from wrapping on a short datagram.
    if (datagram.size() < wire::HeaderSize + wire::TagSize || !(datagram[4] & wire::SignedBit)) return std::nullopt;
    const ByteView body = datagram.subspan(wire::HeaderSize, datagram.size() - wire::HeaderSize - wire::TagSize);
    AuthBody auth;
    if (wire::Unmarshal(body, auth)) return std::nullopt;
    if (auth.auth.TB.empty() || auth.auth.N.empty() || auth.auth.N.size() > MaxNonce) return std::nullopt;
    // This derives a key from the claims but proves nothing about them; they count only after the
    // tag check below succeeds.
    auto dev = token::DeviceFromBody(cfg.Secret, auth.auth.TB);
    if (!dev.ok()) return std::nullopt;
    const ByteView key(dev.value.Key);
    if (!wire::OpenSigned(datagram, {key})) return std::nullopt;
    if (wire::Unmarshal(body, msg)) return std::nullopt;

    SignedReq req{dev.value.Claims, dev.value.Key, auth.auth.N};
    // A single clock reading serves both the expiry and the window test.
    const auto now = wallNow();
    // The second E itself is still good, as in token::VerifyDevice.
    if (req.dev.E >= token::unixSeconds(now)) {
        const auto [verdict, hint] = guard(req.dev.D, kind, auth.auth.TS, req.n, now);
        if (verdict == GuardVerdict::fresh) return req;
        // hintDue uses up the device's allowance when it gives true, so it is asked last.
        // Duplicates get no answer at all.
        if (verdict == GuardVerdict::stale && reply && hintDue(req.dev.D)) {
            wire::Error e = wire::MakeError(wire::codes::Clock);
            // The stamp carries guard's hint instead of the plain server time, because the next
            // acceptable time may lie ahead of the clock.
            e.stamp = wire::Stamp{hint, req.n};
            if (auto d = encode(wire::TypeError, e, &req)) reply(*d);
        }
        return std::nullopt;
    }
    if (reply && hintDue(req.dev.D)) {
        wire::Error e{"bad_token", token::ErrExpired.text(), stamp(&req)};
        if (auto d = encode(wire::TypeError, e, &req)) reply(*d);
    }
    return std::nullopt;
}

// The template's body is in this source file, so each message type used elsewhere needs an
// instantiation here to link.
template std::optional<SignedReq> Server::openSigned(ByteView, std::uint8_t, wire::Register&, const ReplyFunc&);
template std::optional<SignedReq> Server::openSigned(ByteView, std::uint8_t, wire::Connect&, const ReplyFunc&);
template std::optional<SignedReq> Server::openSigned(ByteView, std::uint8_t, wire::Allocate&, const ReplyFunc&);

// Accepted times must strictly increase per device and kind, so one remembered time and nonce is
// enough to catch every replay. Also gives the time a refused agent can carry on from.
std::tuple<GuardVerdict, std::int64_t> Server::guard(const std::string& device, std::uint8_t kind, std::int64_t ts,
                                                     const std::string& nonce, common::WallTime now) {
    const std::int64_t nowMs = unixMs(now);
    std::lock_guard lock(gmu);
    const GuardKey key{device, kind};
    auto it = seen.find(key);
    std::int64_t hint = nowMs;
    // With the clock at 1000000 and 1005000 last accepted, the hint is 1005001; once the clock is
    // past 1005000, the clock itself is the hint.
    if (it != seen.end() && nowMs < it->second.ts + 1) hint = it->second.ts + 1;
    // Overflow-safe |ts - now| > window.
    if (ts > nowMs ? std::uint64_t(ts) - std::uint64_t(nowMs) > std::uint64_t(GuardWindowMs)
                   : std::uint64_t(nowMs) - std::uint64_t(ts) > std::uint64_t(GuardWindowMs))
        return {GuardVerdict::stale, hint};
    if (it != seen.end()) {
        // An exact repeat is a retransmission and is told apart from a merely old time, so that
        // openSigned can stay silent.
        if (ts == it->second.ts && nonce == it->second.n) return {GuardVerdict::duplicate, hint};
        if (ts <= it->second.ts) return {GuardVerdict::stale, hint};
    }
    // Only fresh requests are recorded; a refused one never moves the device's newest time.
    seen[key] = GuardSeen{ts, nonce};
    return {GuardVerdict::fresh, hint};
}

// A true result also starts the next waiting period. Locks gmu itself, so it must not be called
// with gmu held.
bool Server::hintDue(const std::string& device) {
    const auto now = clock_.now();
    std::lock_guard lock(gmu);
    auto it = hints.find(device);
    if (it != hints.end() && now - it->second < HintEvery) return false;
    hints[device] = now;
    return true;
}

void Server::pruneGuard() {
    const std::int64_t nowMs = unixMs(wallNow());
    const auto now = clock_.now();
    std::lock_guard lock(gmu);
    std::erase_if(seen, [&](const auto& e) { return e.second.ts < nowMs - GuardKeepMs; });
    // Dropping an old entry changes nothing for hintDue, which treats a missing one as due.
    std::erase_if(hints, [&](const auto& e) { return now - e.second > HintEvery; });
}

// A null req, meaning an unsigned request, gives an empty stamp; otherwise the request's nonce is
// echoed so the agent can match the answer.
wire::Stamp Server::stamp(const SignedReq* req) const {
    if (!req) return {};
    return wire::Stamp{nowMs(), req->n};
}

// Signs under the requester's key when req is given and encodes plainly when it is null; nullopt
// if encoding fails.
std::optional<common::Bytes> Server::encodeValue(std::uint8_t type, const json::Value& msg, const SignedReq* req,
                                                 bool relayMagic) const {
    const std::string_view magic = relayMagic ? wire::MagicRelay : wire::MagicRendezvous;
    auto out = req ? wire::EncodeSigned(type, msg, ByteView(req->key), magic) : wire::encodeJSON(type, msg, magic);
    if (!out.ok()) return std::nullopt;
    return std::move(out.value);
}

// The setting decides without taking the lock. Otherwise the device's own mark decides, and an
// unknown device gives false.
bool Server::requireAuth(const std::string& device) {
    if (cfg.RequireUDPAuth) return true;
    std::lock_guard lock(store_->mu);
    auto it = store_->Devices.find(device);
    return it != store_->Devices.end() && it->second.UDPAuth;
}

// The caller holds store_->mu. The mark is never cleared here, and a device already marked returns
// early, so it is stored and logged once.
void Server::markAuthLocked(const std::string& device) {
    auto it = store_->Devices.find(device);
    if (it == store_->Devices.end() || it->second.UDPAuth) return;
    it->second.UDPAuth = true;
    if (auto err = store_->appendLocked(OpDevice, nullptr, &it->second)) logf("roamwise: store: " + err.text());
    logf("roamwise: device " + device + " signs its UDP packets now; its unsigned ones are refused");
}

// The account test and the mark share one lock, so the device cannot change account between them.
bool Server::onAccount(const std::string& device, const std::string& account, bool mark) {
    std::lock_guard lock(store_->mu);
    auto it = store_->Devices.find(device);
    if (it == store_->Devices.end() || it->second.Account != account) return false;
    if (mark) markAuthLocked(device);
    return true;
}

// The cookie is recomputed from the request instead of being stored. It covers both addresses and
// the minute, and its 16 bytes give 32 hex digits.
std::string Relay::cookieAt(std::string_view session, std::string_view device, const UDPConn& conn,
                            const Addr& sender, std::int64_t minute) const {
    std::string text;
    text.reserve(160);
    text.append(session).append("|").append(device).append("|").append(conn.localAddrText()).append("|");
    text.append(sender.String()).append("|").append(std::to_string(minute));
    const auto mac = common::crypto::hmacSha256(cookieKey_, common::view(text));
    return common::hex(ByteView(mac).first(16));
}

// Accepts the current and the previous minute, so a cookie lasts between 60 and 120 seconds
// depending on when in its minute it was made.
bool Relay::cookieOK(std::string_view cookie, std::string_view session, std::string_view device, const UDPConn& conn,
                     const Addr& sender, common::WallTime now) const {
    const std::int64_t minute = token::unixSeconds(now) / 60;
    bool ok = false;
    for (const std::int64_t m : {minute, minute - 1}) {
        const std::string want = cookieAt(session, device, conn, sender, m);
        // Both candidates are always compared, with no early exit, so the timing does not tell
        // which one matched.
        ok |= common::crypto::constantTimeEqual(common::view(want), common::view(cookie));
    }
    return ok;
}

// Takes two rounds: a request without a good cookie gets a fresh one, and repeating the request
// with it from the same address binds. This shows that the sender receives at its address before
// bind is reached.
void Relay::allocateSigned(UDPConn& conn, ByteView datagram, const Addr& sender) {
    wire::Allocate req;
    // The empty ReplyFunc means stale times and expired tokens go unanswered here.
    auto sr = srv_.openSigned(datagram, wire::TypeAllocate, req, ReplyFunc{});
    if (!sr) return;
    const auto now = clock_.wallNow();
    auto ticket = token::VerifyTicket(secret_, req.Ticket, now);
    if (!ticket.ok()) return;
    const token::Ticket& t = ticket.value;
    // The ticket must name this session and the very device and account that signed the request.
    if (t.S != req.Session || t.D != sr->dev.D || t.A != sr->dev.A) return;
    // The device is marked as signing already in the first round, before any cookie is returned.
    if (!srv_.onAccount(t.D, t.A, true)) return;

    wire::Allocated answer;
    answer.Session = req.Session;
    if (!req.Cookie.empty() && cookieOK(req.Cookie, req.Session, t.D, conn, sender, now)) {
        const auto r = bind(conn, sender, t.S, t.D, t.A, t.E, t.P, t.I);
        if (!r.ok) return;
        answer.Ready = r.ready;
        answer.Bound = true;
    } else {
        answer.Ready = false;
        answer.Cookie = cookieAt(req.Session, t.D, conn, sender, token::unixSeconds(now) / 60);
    }
    answer.stamp = srv_.stamp(&*sr);
    if (auto d = srv_.encode(wire::TypeAllocated, answer, &*sr, true)) conn.writeTo(*d, sender);
}

}  // namespace roamwise::server
