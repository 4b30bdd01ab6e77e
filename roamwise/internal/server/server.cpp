/*
 * Runs the rendezvous service and hands relay traffic to the Relay. New checks the configuration
 * and opens the store, Start opens sockets and starts readers and timers, and Close stops them in
 * a fixed order. Datagrams are sorted by magic and type byte; register_ records where a device is
 * reachable, and connect uses that record to introduce a laptop and its Mac to each other. The
 * store's mutex guards devices and presence and is released before an answer goes out from here,
 * while lifeMu_ guards the life cycle and the timer tasks.
 */
#include "roamwise/internal/server/server.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/Crypto.h"
#include "common/Thread.h"
#include "roamwise/internal/gocompat/fmt.h"

namespace roamwise::server {

using common::ByteView;
using gocompat::Error;
using gocompat::Result;
using namespace std::chrono_literals;

namespace {

// The process's standard log: local date and time, then the line.
void standardLog(const std::string& line) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::fprintf(stderr, "%s%s\n", stamp, line.c_str());
}

// A value equal to D{} counts as not set, so an explicit 0 also takes the default. Both arguments
// must have the same type, hence the Duration around the literals in New.
template <class D>
void orDefault(D& value, D fallback) {
    if (value == D{}) value = fallback;
}

std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
    return out + "]";
}

std::string_view serverAsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

Result<std::unique_ptr<Server>> Server::New(Config cfg, const common::Clock& clock, common::Scheduler& scheduler) {
    orDefault(cfg.MaxTestAccounts, 20);
    orDefault(cfg.TokenTTL, gocompat::Duration(24h));
    orDefault(cfg.RefreshWindow, gocompat::Duration(24h * 30));
    orDefault(cfg.PresenceTTL, gocompat::Duration(45s));
    orDefault(cfg.MaxRelayPerAccount, 4);
    orDefault(cfg.ConnectBurst, 6);
    orDefault(cfg.ConnectEvery, gocompat::Duration(10s));
    if (!cfg.Logf) cfg.Logf = standardLog;

    if (!cfg.TicketKey.empty()) {
        if (cfg.TicketKey.size() != 32)
            return Error::New("roamwise: the ticket key must be a 32-byte Ed25519 public key");
        if (cfg.TestPairing || cfg.DevAPI)
            return Error::New(
                "roamwise: -test-pairing and -dev-api are for test servers; they can't run with a ticket key");
    }
    if (cfg.TLSCert.empty() != cfg.TLSKey.empty())
        return Error::New("roamwise: TLS needs both a certificate and a key file");

    auto store = Store::NewStore(cfg.StorePath);
    if (!store.ok()) return store.err;

    std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(store.value), clock, scheduler));
    if (!s->cfg.TicketKey.empty()) {
        std::vector<std::pair<std::string, std::string>> removed;
        {
            std::lock_guard lock(s->store_->mu);
            std::vector<std::string> accounts;
            // The ids are copied first, so that trimming does not run inside an iteration over the
            // map.
            for (const auto& [id, a] : s->store_->Accounts) accounts.push_back(id);
            for (const auto& account : accounts)
                for (auto& dev : s->trimClientsLocked(account)) removed.emplace_back(std::move(dev), account);
        }
        // Logged after the lock is released, because Logf may be the caller's own function and
        // should not run under the store's lock.
        for (const auto& [dev, account] : removed)
            s->logf("roamwise: device " + dev + " removed: more than " + std::to_string(MaxClientsPerAccount) +
                    " laptops on " + account);
    }
    return s;
}

// clock and scheduler are kept by reference and must outlive the server. No socket or thread
// exists before Start.
Server::Server(Config c, std::unique_ptr<Store> store, const common::Clock& clock, common::Scheduler& scheduler)
    : cfg(std::move(c)), store_(std::move(store)), clock_(clock), scheduler_(scheduler) {}

Server::~Server() { Close(); }

void Server::logf(const std::string& line) const { cfg.Logf(line); }

std::int64_t Server::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
}

// Works once per object. started_ is never reset, and a failure past these checks calls Close, so
// another try needs a new Server.
Error Server::Start() {
    {
        std::lock_guard lock(lifeMu_);
        if (done_) return Error::New("roamwise: the server is closed");
        if (started_) return Error::New("roamwise: the server is already running");
        started_ = true;
    }
    // Created before the readers and the reaper timer, which dereference relay_ directly.
    relay_ = std::make_unique<Relay>(cfg.Secret, cfg.SessionCapBps, cfg.MaxRelayPerAccount, cfg.Canary, *this, clock_);
    janitorTimer_ = common::Timer::every(scheduler_, 60s, [this] { runTask([this] { janitor(); }); });

    std::string description;
    if (!cfg.UDPAddrs.empty()) {
        for (const auto& address : cfg.UDPAddrs) {
            auto conn = listenUDP(address);
            if (!conn.ok()) {
                Close();
                return conn.err;
            }
            sockets.push_back(std::move(conn.value));
        }
        // Readers start only when every address is open, so a failed one is reported before any
        // reader runs. The raw pointer stays valid because sockets keeps the UDPConn until the
        // server is destroyed.
        for (auto& conn : sockets) {
            UDPConn* c = conn.get();
            readers_.emplace_back([this, c] {
                common::setCurrentThreadName("rw-udp-" + std::to_string(c->localAddr().port));
                serveShared(*c);
            });
        }
        description = "udp " + listText(LocalAddrs()) + " (rendezvous and relay on each)";
    } else {
        auto r = listenUDP(cfg.RendezvousAddr);
        if (!r.ok()) {
            Close();
            return r.err;
        }
        auto l = listenUDP(cfg.RelayAddr);
        if (!l.ok()) {
            // This socket is not in sockets yet, so Close would not reach it.
            r.value.reset();
            Close();
            return l.err;
        }
        rdv = r.value.get();
        UDPConn* relayConn = l.value.get();
        sockets.push_back(std::move(r.value));
        sockets.push_back(std::move(l.value));
        // The default comes from the opened socket, so it names the real port even if the
        // configured one was 0. It is set before the readers start, since connect reads it without
        // a lock.
        if (cfg.RelayPublic.empty()) cfg.RelayPublic = relayConn->localAddrText();
        readers_.emplace_back([this] {
            common::setCurrentThreadName("rw-rdv-" + std::to_string(rdv->localAddr().port));
            serveRendezvous(*rdv);
        });
        readers_.emplace_back([this, relayConn] {
            common::setCurrentThreadName("rw-relay-" + std::to_string(relayConn->localAddr().port));
            relay_->Serve(*relayConn);
        });
        description = "rendezvous " + rdv->localAddrText() + ", relay " + cfg.RelayPublic;
    }
    reaperTimer_ = common::Timer::every(scheduler_, 10s, [this] { runTask([this] { relay_->reap(); }); });

    if (!cfg.HTTPAddr.empty()) {
        if (auto err = startAPI()) {
            Close();
            return err;
        }
    }

    std::size_t signing = 0, devices = 0;
    {
        std::lock_guard lock(store_->mu);
        devices = store_->Devices.size();
        for (const auto& [id, d] : store_->Devices) signing += d.UDPAuth ? 1 : 0;
    }
    logf("roamwise: " + description + ", tickets " + gocompat::fmt::V(!cfg.TicketKey.empty()) + ", test pairing " +
         gocompat::fmt::V(cfg.TestPairing) + ", signed UDP required " + gocompat::fmt::V(cfg.RequireUDPAuth) + " (" +
         std::to_string(signing) + " of " + std::to_string(devices) + " devices sign)");
    return {};
}

// The order matters: done_ stops new timer tasks, shutdown lets the readers leave their loops, and
// the store closes last because the readers use it until they are joined. A repeated call returns
// at once. Don't call it from a reader thread, which would join itself, or from a timer task,
// which already holds lifeMu_.
void Server::Close() {
    {
        std::lock_guard lock(lifeMu_);
        if (done_) return;
        done_ = true;
    }
    janitorTimer_.cancel();
    reaperTimer_.cancel();
    // A timer task already under way finishes before anything goes away.
    { std::lock_guard wait(lifeMu_); }
    if (http_) http_->Close();
    for (auto& conn : sockets) conn->shutdown();
    for (auto& t : readers_)
        if (t.joinable()) t.join();
    readers_.clear();
    store_->Close();
}

// Holds lifeMu_ while fn runs. Timer tasks therefore exclude one another, and Close can wait for a
// running one by taking the lock; a task that fires after done_ is set does nothing.
void Server::runTask(const std::function<void()>& fn) {
    std::lock_guard lock(lifeMu_);
    if (done_) return;
    fn();
}

std::vector<std::string> Server::LocalAddrs() const {
    std::vector<std::string> out;
    for (const auto& conn : sockets) out.push_back(conn->localAddrText());
    return out;
}

// Runs on the caller's thread and repeats the readers' choice of handler. With separate sockets, 0
// is the rendezvous and 1 the relay; an index out of range is ignored.
void Server::HandleDatagram(std::size_t socket, ByteView datagram, const Addr& sender) {
    if (socket >= sockets.size()) return;
    UDPConn& conn = *sockets[socket];
    datagram = datagram.first(std::min(datagram.size(), wire::MaxDatagram));
    if (!cfg.UDPAddrs.empty()) {
        dispatchShared(conn, datagram, sender);
    } else if (&conn == rdv) {
        if (datagram.size() >= wire::HeaderSize && serverAsText(datagram.first(4)) == wire::MagicRendezvous)
            handleRendezvous(conn, datagram, sender);
    } else {
        relay_->handle(conn, datagram, sender);
    }
}

void Server::dispatchShared(UDPConn& conn, ByteView datagram, const Addr& sender) {
    // handleRendezvous reads the type byte at index 4, so a datagram needs at least five bytes.
    if (datagram.size() <= 4) return;
    const std::string_view magic = serverAsText(datagram.first(4));
    if (magic == wire::MagicRendezvous)
        handleRendezvous(conn, datagram, sender);
    else if (magic == wire::MagicRelay)
        relay_->handle(conn, datagram, sender);
}

void Server::serveShared(UDPConn& conn) {
    ReadLoop loop;
    loop.run(conn, [&](ByteView d, const Addr& from) { dispatchShared(conn, d, from); });
}

void Server::serveRendezvous(UDPConn& conn) {
    ReadLoop loop;
    loop.run(conn, [&](ByteView d, const Addr& from) {
        // The same filter stands in HandleDatagram for the rendezvous socket; change both
        // together.
        if (d.size() < wire::HeaderSize || serverAsText(d.first(4)) != wire::MagicRendezvous) return;
        handleRendezvous(conn, d, from);
    });
}

void Server::sendErr(UDPConn& conn, const Addr& sender, std::string_view code, std::string_view message) {
    wire::Error e{std::string(code), std::string(message), {}};
    if (auto d = encode(wire::TypeError, e, nullptr)) conn.writeTo(*d, sender);
}

// The caller has checked magic and length. A plain request that can't be decoded gets no answer,
// nor does an unknown type.
void Server::handleRendezvous(UDPConn& conn, ByteView datagram, const Addr& sender) {
    const std::uint8_t typeByte = datagram[4];
    if (cfg.LegacyUDP && (typeByte & wire::SignedBit)) return;
    const ByteView body = datagram.subspan(wire::HeaderSize);
    const auto now = wallNow();

    switch (typeByte) {
    case wire::TypeRegister:
    case wire::TypeConnect: {
        wire::Register reg;
        wire::Connect con;
        const Error err = typeByte == wire::TypeRegister ? wire::Unmarshal(body, reg) : wire::Unmarshal(body, con);
        if (err) return;
        const std::string& tok = typeByte == wire::TypeRegister ? reg.Token : con.Token;
        auto claims = token::VerifyDevice(cfg.Secret, tok, now);
        if (claims.err) {
            // Expiry is the one token failure that is answered, and the claims are still read to
            // find the device. If that device has to sign, it gets no unsigned answer.
            if (!claims.err.Is(token::ErrExpired)) return;
            if (requireAuth(claims.value.D)) return;
            sendErr(conn, sender, "bad_token", claims.err.text());
            return;
        }
        if (typeByte == wire::TypeRegister)
            register_(conn, sender, claims.value, reg.Local, nullptr);
        else
            connect(conn, sender, claims.value, con.Peer, nullptr);
        return;
    }
    case wire::TypeEnrollHost:
    case wire::TypeEnrollClient: {
        if (!cfg.TestPairing) return;
        wire::Enroll req;
        if (wire::Unmarshal(body, req)) return;
        auto result = enroll(typeByte == wire::TypeEnrollHost, std::move(req.Lookup), std::move(req.Name),
                             std::move(req.Key), std::move(req.Tag), now);
        if (result.error) {
            sendErr(conn, sender, result.error->code, result.error->message);
            return;
        }
        result.enrolled.Observed = sender.String();
        if (auto d = encode(wire::TypeEnrolled, result.enrolled, nullptr)) conn.writeTo(*d, sender);
        return;
    }
    case wire::TypeRegister | wire::SignedBit: {
        wire::Register reg;
        const ReplyFunc reply = [&](ByteView d) { conn.writeTo(d, sender); };
        // openSigned gets the whole datagram, header included, and can answer through reply
        // itself; an empty result leaves nothing to do here. The request lives only for this case,
        // so register_ copies what it keeps.
        if (auto req = openSigned(datagram, wire::TypeRegister, reg, reply))
            register_(conn, sender, req->dev, reg.Local, &*req);
        return;
    }
    case wire::TypeConnect | wire::SignedBit: {
        wire::Connect con;
        const ReplyFunc reply = [&](ByteView d) { conn.writeTo(d, sender); };
        if (auto req = openSigned(datagram, wire::TypeConnect, con, reply))
            connect(conn, sender, req->dev, con.Peer, &*req);
        return;
    }
    default:
        return;
    }
}

// req is null for an unsigned request. A valid token is not enough: the device must still be
// stored under the token's account, otherwise the answer says that it was removed.
void Server::register_(UDPConn& conn, const Addr& sender, const token::Device& claims,
                       const std::vector<std::string>& local, const SignedReq* req) {
    bool stored = false;
    {
        // The checks and the presence write share one lock, so the device can't be removed between
        // them.
        std::lock_guard lock(store_->mu);
        auto it = store_->Devices.find(claims.D);
        // Once a device is known to sign, its token alone no longer changes its presence, and
        // nothing is answered.
        if (!req && (cfg.RequireUDPAuth || (it != store_->Devices.end() && it->second.UDPAuth))) return;
        stored = it != store_->Devices.end() && it->second.Account == claims.A;
        if (stored) {
            if (req) markAuthLocked(claims.D);
            Presence p;
            p.observed = sender;
            p.conn = &conn;
            // Keeps the first 12 addresses at most: of 15 offered, 3 are left out.
            p.local.assign(local.begin(), local.begin() + std::ptrdiff_t(std::min(local.size(), MaxLocalCandidates)));
            p.seen = wallNow();
            if (req) {
                // Kept so that connect can later encode a Peer for this device with its key. An
                // unsigned registration replaces the whole record and so clears the key.
                p.key = req->key;
                p.regN = req->n;
            }
            store_->presence[claims.D] = std::move(p);
        }
    }
    std::optional<common::Bytes> answer;
    if (!stored) {
        wire::Error e = wire::MakeError(wire::codes::BadTokenRemoved);
        e.stamp = stamp(req);
        answer = encode(wire::TypeError, e, req);
    } else {
        wire::Registered r{sender.String(), stamp(req)};
        answer = encode(wire::TypeRegistered, r, req);
    }
    if (answer) conn.writeTo(*answer, sender);
}

// Introduces a laptop to its Mac. Rows and presence are copied under one lock and used after its
// release, so the checks below see one consistent state.
void Server::connect(UDPConn& conn, const Addr& sender, const token::Device& claims, const std::string& peer,
                     const SignedReq* req) {
    if (!req && requireAuth(claims.D)) return;

    std::optional<Device> mac, laptop;
    std::optional<Presence> macPresence, laptopPresence;
    {
        std::lock_guard lock(store_->mu);
        if (auto it = store_->Devices.find(peer); it != store_->Devices.end()) mac = it->second;
        if (auto it = store_->Devices.find(claims.D); it != store_->Devices.end()) {
            if (req && it->second.Account == claims.A) markAuthLocked(claims.D);
            laptop = store_->Devices.find(claims.D)->second;
        }
        if (auto it = store_->presence.find(peer); it != store_->presence.end()) macPresence = it->second;
        if (auto it = store_->presence.find(claims.D); it != store_->presence.end()) laptopPresence = it->second;
    }

    const auto refuse = [&](const wire::ErrorCode& code) {
        wire::Error e = wire::MakeError(code);
        e.stamp = stamp(req);
        if (auto d = encode(wire::TypeError, e, req)) conn.writeTo(*d, sender);
    };
    if (!laptop || laptop->Account != claims.A) return refuse(wire::codes::BadTokenRemoved);
    // Unknown, on another account or not a host: the laptop gets the same answer for all three.
    if (!mac || mac->Account != claims.A || mac->Role != "host") return refuse(wire::codes::NoSuchMac);
    const auto now = wallNow();
    // With the default of 45 s, a Mac seen exactly 45 s ago still counts as online.
    if (!macPresence || now - macPresence->seen > cfg.PresenceTTL) return refuse(wire::codes::MacOffline);
    // Asked after the refusals, so they don't count against the connect limit. Over the limit
    // there is no answer.
    if (!takeConnect(claims.D)) return;

    // Local addresses from an earlier Register are kept; only address, socket and time are
    // renewed. A laptop without a presence starts with an empty list.
    Presence mine = laptopPresence.value_or(Presence{});
    mine.observed = sender;
    mine.conn = &conn;
    mine.seen = now;
    {
        std::lock_guard lock(store_->mu);
        store_->presence[claims.D] = mine;
    }

    const std::string session = common::hex(common::crypto::randomBytes(16));
    const std::int64_t expiry = token::unixSeconds(now) + 12 * 3600;
    const std::int64_t issued = nowMs();
    // Both tickets carry the same session, expiry and issue time; only holder and peer are
    // swapped, so the two sides meet in one relay session.
    auto laptopTicket = token::sign(cfg.Secret, token::Ticket{session, claims.D, claims.A, expiry, mac->ID, issued});
    auto macTicket = token::sign(cfg.Secret, token::Ticket{session, mac->ID, claims.A, expiry, claims.D, issued});
    if (!laptopTicket.ok() || !macTicket.ok()) return;

    wire::Peer toLaptop;
    toLaptop.Session = session;
    toLaptop.PeerDevice = mac->ID;
    toLaptop.Initiator = true;
    toLaptop.Candidates.push_back(macPresence->observed.String());
    toLaptop.Candidates.insert(toLaptop.Candidates.end(), macPresence->local.begin(), macPresence->local.end());
    toLaptop.Relay = cfg.RelayPublic;
    toLaptop.Ticket = laptopTicket.value;
    toLaptop.PeerKey = mac->Key;
    toLaptop.PeerTag = mac->Tag;
    toLaptop.stamp = stamp(req);

    wire::Peer toMac;
    toMac.Session = session;
    toMac.PeerDevice = claims.D;
    toMac.Initiator = false;
    toMac.Candidates.push_back(sender.String());
    toMac.Candidates.insert(toMac.Candidates.end(), mine.local.begin(), mine.local.end());
    toMac.Relay = cfg.RelayPublic;
    toMac.Ticket = macTicket.value;
    toMac.PeerKey = laptop->Key;
    toMac.PeerTag = laptop->Tag;
    std::optional<SignedReq> macReq;
    // The Mac sent no request now, so its Peer is encoded with the key and n of its last signed
    // Register. Without a key it is encoded like the answer to an unsigned request.
    if (macPresence->key) {
        macReq = SignedReq{{}, *macPresence->key, macPresence->regN};
        toMac.stamp = wire::Stamp{issued, macPresence->regN};
    }

    // Goes out through the socket on which the Mac registered, because a NAT in front of the Mac
    // may let in only what comes from there.
    if (auto d = encode(wire::TypePeer, toMac, macReq ? &*macReq : nullptr); d && macPresence->conn)
        macPresence->conn->writeTo(*d, macPresence->observed);
    if (auto d = encode(wire::TypePeer, toLaptop, req)) conn.writeTo(*d, sender);
    logf("roamwise: session " + session.substr(0, 8) + "\u2026 " + claims.D + " -> " + mac->ID);
}

}  // namespace roamwise::server
