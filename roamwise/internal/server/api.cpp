// The device-token HTTP API of the server: ticket exchange, refresh, the
// device list and removal, developer routes and the health check.
#include <sys/stat.h>

#include <algorithm>

#include "common/Crypto.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/gocompat/strings.h"
#include "roamwise/internal/server/server.h"
#include "roamwise/internal/token/roamwiseticket.h"

namespace roamwise::server {

namespace http = gocompat::http;
namespace json = gocompat::json;
using gocompat::Error;
using namespace std::chrono_literals;

namespace {

// Who hands out account tickets, as the ticket route's messages name it.
constexpr std::string_view AccountService = "the Korvel app";

// A value that can't be marshalled goes out as "{}", so the body is still a JSON object under the
// caller's status. Each JSON answer ends with a newline, which the tests compare byte for byte.
http::Response writeJSON(int status, const json::Value& v) {
    auto text = json::Marshal(v);
    return {status, "application/json", (text.ok() ? text.value : std::string("{}")) + "\n"};
}

// Each JSON refusal carries both members, even when the message is empty, as the developer routes
// send it. Clients can rely on finding "code" and "message" as text.
http::Response apiErr(int status, std::string_view code, std::string_view message) {
    auto v = json::Value::Object();
    v.set("code", code);
    v.set("message", message);
    return writeJSON(status, v);
}

http::Response okTrue() {
    auto v = json::Value::Object();
    v.set("ok", json::Value::Bool(true));
    return writeJSON(200, v);
}

// Gives SHA-256 as 64 hex characters. Account secrets are stored and compared in this form only,
// so a change here would lock out accounts already stored.
std::string hashSecret(std::string_view text) {
    const auto d = common::crypto::sha256(common::view(text));
    return common::hex(d);
}

// A JSON object body with text members, or nothing.
std::optional<json::Value> objectBody(const http::Request& req) {
    // An oversized body counts as no body, so the routes answer it with their ordinary 400. Member
    // types aren't checked here; callers that read a member test its type themselves.
    if (req.BodyTooLarge) return std::nullopt;
    auto v = json::Parse(req.Body);
    if (!v.ok() || !v.value.isObject()) return std::nullopt;
    return std::move(v.value);
}

std::int64_t unixSeconds(gocompat::WallTime t) { return gocompat::UnixTime::from(t).seconds; }

}  // namespace

// What bearer() hands back once the token has verified and its device is still on the account: the
// token's claims, of which callers use the account (A) and the device (D).
struct Server::bearerResult {
    token::Device claims;
};

// The certificate pair for HTTPS, re-read when the files change (looked at
// no more than once a minute); a broken renewal keeps the one in use.
struct Server::certFiles {
    std::string cert, key;
    std::mutex mu;
    std::shared_ptr<const http::Identity> cur;
    struct timespec certMod{}, keyMod{};
    // When the files were last looked at, whether or not that look succeeded. Empty until the
    // first get().
    std::optional<common::SteadyTime> checked;
    // Not owned. It must be set before the first get(), which reads it without a check, and must
    // outlive this object.
    const common::Clock* clock = nullptr;

    // Returns the pair to serve now. Once a pair is loaded, every failure path returns it again,
    // so an error can only come out while nothing has loaded yet.
    gocompat::Result<std::shared_ptr<const http::Identity>> get() {
        std::lock_guard lock(mu);
        const auto now = clock->now();
        // The minute's pause applies only when there is a pair to fall back on. With none loaded,
        // each call tries the files again.
        if (cur && checked && now - *checked < 60s) return cur;
        // Set before the files are touched, so a failed look also waits out the minute instead of
        // being repeated on each handshake.
        checked = now;
        struct stat c{}, k{};
        if (::stat(cert.c_str(), &c) != 0 || ::stat(key.c_str(), &k) != 0) {
            if (cur) return cur;
            return Error::New("open " + cert + ": no such file or directory");
        }
        const auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        if (cur && same(c.st_mtim, certMod) && same(k.st_mtim, keyMod)) return cur;
        auto loaded = http::LoadIdentity(cert, key);
        if (!loaded.ok()) {
            // certMod and keyMod keep their old values here, so the files still count as changed
            // and the load is tried again at the next look, a minute or more later.
            if (cur) return cur;
            return loaded.err;
        }
        cur = loaded.value;
        // These times were taken before the load. If a file is replaced in between, the recorded
        // time is the older one, and the next look sees a difference and loads again rather than
        // missing the change.
        certMod = c.st_mtim;
        keyMod = k.st_mtim;
        return cur;
    }
};

// Opens the listener and leaves it in http_. An empty Error means success; a certificate pair that
// can't be loaded or an address that can't be bound is returned, and http_ stays as it was.
Error Server::startAPI() {
    http::ServerOptions opts;
    // 16 KiB for the body and the same for the head. A longer body reaches the handlers with
    // BodyTooLarge set, and objectBody() turns that into a 400.
    opts.MaxBodyBytes = 16384;
    opts.MaxHeaderBytes = 16384;
    opts.ReadHeaderTimeout = 5s;
    opts.ReadTimeout = 15s;
    opts.WriteTimeout = 15s;
    std::string scheme = "http";
    if (!cfg.TLSCert.empty()) {
        certs_ = std::make_shared<certFiles>();
        certs_->cert = cfg.TLSCert;
        certs_->key = cfg.TLSKey;
        certs_->clock = &clock_;
        // Loading once before listening makes a bad pair an error at start instead of a failure at
        // each connection.
        if (auto first = certs_->get(); !first.ok()) return first.err;
        // The callback holds its own reference to the pair, but the clock inside still belongs to
        // the Server.
        opts.TLS = [certs = certs_] { return certs->get(); };
        scheme = "https";
    }
    // The handler keeps a bare pointer to this Server, so the listener must stop before the Server
    // goes away.
    auto srv = http::Server::Listen(cfg.HTTPAddr, [this](const http::Request& r) { return HandleAPI(r); },
                                    std::move(opts));
    if (!srv.ok()) return srv.err;
    http_ = std::move(srv.value);
    logf("roamwise: api " + scheme + "://" + http_->Addr());
    return {};
}

// Gives the address the listener reports, which matters when the configured port is 0. Empty until
// startAPI() has succeeded.
std::string Server::APIAddr() const { return http_ ? http_->Addr() : std::string(); }

// Routes on the exact path first and the method second: a known path with the wrong method gets
// 405, an unknown path 404. Route groups that are switched off fall through to 404, as if they
// didn't exist. The listener isn't needed, so tests call this directly.
http::Response Server::HandleAPI(const http::Request& req) {
    const std::string& p = req.Path;
    const std::string& m = req.Method;
    const http::Response notFound{404, "text/plain; charset=utf-8", "404 page not found\n"};
    const http::Response notAllowed{405, "text/plain; charset=utf-8", "Method Not Allowed\n"};
    if (p == "/v1/health") {
        if (m != "GET" && m != "HEAD") return notAllowed;
        return okTrue();
    }
    // Without a ticket key there is no way to add a device by ticket, so refresh, list and removal
    // are closed along with the exchange.
    if (!cfg.TicketKey.empty()) {
        if (p == "/v1/devices") {
            if (m == "POST") return handleTicket(req);
            if (m == "GET") return handleListDevices(req);
            return notAllowed;
        }
        const std::string prefix = "/v1/devices/";
        // Accepts exactly one non-empty segment after the prefix: "/v1/devices/abc" passes, while
        // "/v1/devices/" and "/v1/devices/a/b" end as 404.
        if (p.rfind(prefix, 0) == 0 && p.size() > prefix.size() && p.find('/', prefix.size()) == std::string::npos) {
            // Must come before the DELETE case, but only for POST: DELETE on this path treats
            // "refresh" as a device id.
            if (p == "/v1/devices/refresh" && m == "POST") return handleRefresh(req);
            if (m == "DELETE") return handleDeleteDevice(req, p.substr(prefix.size()));
            return notAllowed;
        }
    }
    if (cfg.DevAPI) {
        if (p == "/v1/dev/accounts") return m == "POST" ? handleDevAccount(req) : notAllowed;
        if (p == "/v1/dev/devices") return m == "POST" ? handleDevDevice(req) : notAllowed;
        if (p == "/v1/dev/stats") return m == "GET" ? writeJSON(200, ToJSON(relay_->Stats())) : notAllowed;
    }
    return notFound;
}

namespace {

// The answer of the ticket and refresh routes.
gocompat::Result<json::Value> issueReply(const Config& cfg, const Device& d, gocompat::WallTime now) {
    // The expiry is in whole Unix seconds, now plus TokenTTL. With a TTL of 24 hours, a token
    // issued at 1000 runs out at 87400.
    token::Device claims{d.Account, d.ID, d.Role,
                         unixSeconds(now) + std::chrono::duration_cast<std::chrono::seconds>(cfg.TokenTTL).count()};
    auto tok = token::sign(cfg.Secret, claims);
    if (!tok.ok()) return tok.err;
    auto v = json::Value::Object();
    v.set("device_id", d.ID);
    v.set("account_id", d.Account);
    v.set("role", d.Role);
    v.set("token", tok.value);
    v.set("expires_at", json::Value::Int(claims.E));
    // Sent only when legacy UDP is off; otherwise the member is left out rather than set to 0.
    if (!cfg.LegacyUDP) v.set("udp_auth", json::Value::Int(1));
    return v;
}

}  // namespace

// Verifies the ticket, then updates the store under one lock: account, device record, displaced
// devices. Revocations at the relay and the signing of the token follow after the lock is
// released.
http::Response Server::handleTicket(const http::Request& req) {
    const auto body = objectBody(req);
    std::string ticket;
    if (body)
        if (const auto* t = body->find("ticket"); t && t->isString()) ticket = t->text();
    if (ticket.empty())
        return apiErr(400, "bad_request", "send {\"ticket\": ...} from " + std::string(AccountService));
    const auto now = wallNow();
    auto t = token::VerifyRoamwiseTicket(cfg.TicketKey, ticket, now);
    if (t.err) {
        if (t.err.Is(token::ErrExpired))
            return apiErr(401, "ticket_expired", "that ticket ran out; get a new one from " + std::string(AccountService));
        return apiErr(401, "bad_ticket", "that ticket didn't verify");
    }
    const auto& tk = t.value;
    const std::int64_t nowSec = unixSeconds(now);
    std::vector<std::string> removed;
    Error saveErr;
    bool stillStored;
    Device stored;
    {
        // Held over the whole change, so no other request can see the account with both the old
        // host and the new one, or with a client that is about to be trimmed.
        std::lock_guard lock(store_->mu);
        // A verified ticket is enough to create its account. Such an account has no secret hash,
        // so handleDevDevice() can't match any secret against it.
        if (!store_->Accounts.count(tk.AccountID)) {
            Account a;
            a.ID = tk.AccountID;
            store_->Accounts[a.ID] = a;
            if (auto err = store_->appendLocked(OpAccount, &store_->Accounts[a.ID], nullptr))
                logf("roamwise: store: " + err.text());
        }
        Device d;
        // A known device starts from its stored record, so Created stays, and so does Name when
        // the ticket brings none. Account, role and key are taken from the ticket, which can move
        // the device to another account.
        if (auto it = store_->Devices.find(tk.DeviceID); it != store_->Devices.end()) {
            d = it->second;
        } else {
            d.ID = tk.DeviceID;
            d.Created = nowSec;
        }
        d.Account = tk.AccountID;
        d.Role = tk.Role;
        d.Key = tk.PublicKey;
        d.Tag = "";
        d.Updated = nowSec;
        // Only moves forward: with 100 stored, a ticket issued at 90 leaves 100.
        d.TicketIat = std::max(d.TicketIat, tk.IAT);
        if (tk.Name) d.Name = *tk.Name;
        if (d.Role == "host") {
            // One host per account: a new one displaces any other. The ids are collected first
            // because erasing from the map inside the loop over it would invalidate the iterator.
            std::vector<std::string> macs;
            for (const auto& [id, other] : store_->Devices)
                if (id != d.ID && other.Account == d.Account && other.Role == "host") macs.push_back(id);
            for (const auto& id : macs) {
                store_->Devices.erase(id);
                store_->presence.erase(id);
                if (auto err = store_->appendLocked(OpDeleteDevice, nullptr, nullptr, id))
                    logf("roamwise: store: " + err.text());
                removed.push_back(id);
            }
        }
        store_->Devices[d.ID] = d;
        saveErr = store_->appendLocked(OpDevice, nullptr, &store_->Devices[d.ID]);
        // Trimming runs after the new device is stored, so the newcomer is weighed with the rest
        // and may itself be among the ids removed.
        if (d.Role == "client")
            for (auto& id : trimClientsLocked(d.Account)) removed.push_back(std::move(id));
        // Looked up again because the trim may have dropped it. The copy is taken under the lock,
        // since the record can change once it is released.
        auto it = store_->Devices.find(d.ID);
        stillStored = it != store_->Devices.end();
        if (stillStored) stored = it->second;
    }
    // Runs before the save error is reported: these devices have already left the maps in memory,
    // so their relay access has to end whatever became of the new device's record.
    for (const auto& id : removed) {
        relay_->RevokeDevice(id);
        if (id != tk.DeviceID)
            logf("roamwise: device " + id + " removed: a newer device took its place on " + tk.AccountID);
    }
    if (saveErr) {
        logf("roamwise: store: " + saveErr.text());
        return apiErr(500, "internal", "couldn't save the device");
    }
    if (!stillStored)
        return apiErr(401, "bad_ticket", "newer laptops took this one's place on the account; get a new ticket");
    auto reply = issueReply(cfg, stored, now);
    if (!reply.ok()) return apiErr(500, "internal", "couldn't sign a token");
    logf("roamwise: device " + stored.ID + " (" + stored.Role + ") on " + stored.Account + " by ticket");
    return writeJSON(200, reply.value);
}

// Trades a device token, still valid or expired within RefreshWindow, for a new one. The old token
// isn't used up and can be refreshed again.
http::Response Server::handleRefresh(const http::Request& req) {
    const auto body = objectBody(req);
    std::string tok;
    if (body)
        if (const auto* t = body->find("token"); t && t->isString()) tok = t->text();
    if (tok.empty()) return apiErr(400, "bad_request", "send {\"token\": ...}");
    const auto now = wallNow();
    auto claims = token::VerifyDevice(cfg.Secret, tok, now);
    if (claims.err) {
        const bool expired = claims.err.Is(token::ErrExpired);
        // How long ago the token ran out; meaningful only for an expired token, whose claims come
        // back along with the error. With a 30-day window, 29 days late passes, exactly 30 still
        // passes, and 31 is refused.
        const auto late = std::chrono::seconds(unixSeconds(now) - claims.value.E);
        if (!expired) return apiErr(401, "bad_token", "that token didn't verify");
        if (late > cfg.RefreshWindow)
            return apiErr(401, "token_expired", "that token is too old to refresh; send a new ticket");
    }
    Device d;
    {
        std::lock_guard lock(store_->mu);
        auto it = store_->Devices.find(claims.value.D);
        // A good signature isn't enough: a device that was removed, or has moved to another
        // account, is turned away here.
        if (it == store_->Devices.end() || it->second.Account != claims.value.A)
            return apiErr(401, "bad_token", "this device was removed from the account");
        d = it->second;
    }
    // Signed from the stored record, so the new token carries the device's current role and not
    // the one in the old token.
    auto reply = issueReply(cfg, d, now);
    if (!reply.ok()) return apiErr(500, "internal", "couldn't sign a token");
    return writeJSON(200, reply.value);
}

// Checks the caller of the list and removal routes. On nothing, fail holds the answer to send.
// Unlike refresh, it gives an expired token no grace. The store lock is released on return, and
// callers take it again for their own work.
std::optional<Server::bearerResult> Server::bearer(const http::Request& req, http::Response& fail) {
    const std::string h = req.header("Authorization");
    // The scheme is matched with its exact case and one space, so "bearer x" is refused. Spaces
    // around the token itself are trimmed.
    if (h.rfind("Bearer ", 0) != 0) {
        fail = apiErr(401, "bad_token", "send Authorization: Bearer <device token>");
        return std::nullopt;
    }
    const std::string tok(gocompat::TrimSpace(std::string_view(h).substr(7)));
    auto claims = token::VerifyDevice(cfg.Secret, tok, wallNow());
    if (claims.err) {
        fail = apiErr(401, "bad_token", "that token didn't verify or ran out");
        return std::nullopt;
    }
    std::lock_guard lock(store_->mu);
    auto it = store_->Devices.find(claims.value.D);
    if (it == store_->Devices.end() || it->second.Account != claims.value.A) {
        fail = apiErr(401, "bad_token", "this device was removed from the account");
        return std::nullopt;
    }
    return bearerResult{claims.value};
}

http::Response Server::handleListDevices(const http::Request& req) {
    http::Response fail;
    auto who = bearer(req, fail);
    if (!who) return fail;
    const auto now = wallNow();
    struct row {
        std::string role, id;
        json::Value v;
    };
    std::vector<row> rows;
    {
        std::lock_guard lock(store_->mu);
        for (const auto& [id, d] : store_->Devices) {
            if (d.Account != who->claims.A) continue;
            auto v = json::Value::Object();
            v.set("device_id", d.ID);
            v.set("role", d.Role);
            v.set("name", d.Name);
            auto p = store_->presence.find(id);
            // Online means seen no longer ago than PresenceTTL, the limit included. A device with
            // no presence entry is offline and gets no "last_seen" at all.
            v.set("online", json::Value::Bool(p != store_->presence.end() && now - p->second.seen <= cfg.PresenceTTL));
            if (p != store_->presence.end()) v.set("last_seen", json::Value::Int(unixSeconds(p->second.seen)));
            if (d.Updated != 0) v.set("updated", json::Value::Int(d.Updated));
            v.set("this", json::Value::Bool(id == who->claims.D));
            rows.push_back({d.Role, d.ID, std::move(v)});
        }
    }
    // Hosts first, then by id, which gives clients a fixed order between calls.
    std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
        const bool ah = a.role == "host", bh = b.role == "host";
        if (ah != bh) return ah;
        return a.id < b.id;
    });
    auto list = json::Value::Array();
    for (auto& r : rows) list.push(std::move(r.v));
    auto v = json::Value::Object();
    v.set("devices", std::move(list));
    return writeJSON(200, v);
}

// Any device of an account may remove any other of that account, and itself too.
http::Response Server::handleDeleteDevice(const http::Request& req, const std::string& id) {
    http::Response fail;
    auto who = bearer(req, fail);
    if (!who) return fail;
    Error err;
    {
        std::lock_guard lock(store_->mu);
        auto it = store_->Devices.find(id);
        // Another account's device gets the same 404 as an unknown id, so the answer doesn't tell
        // whether that id exists.
        if (it == store_->Devices.end() || it->second.Account != who->claims.A)
            return apiErr(404, "no_such_device", "that device isn't on this account");
        store_->Devices.erase(it);
        store_->presence.erase(id);
        err = store_->appendLocked(OpDeleteDevice, nullptr, nullptr, id);
    }
    // Comes before the error check: the device is already gone from memory, so the relay has to
    // drop it even when the removal couldn't be recorded.
    relay_->RevokeDevice(id);
    if (err) {
        logf("roamwise: store: " + err.text());
        return apiErr(500, "internal", "couldn't save the change");
    }
    return okTrue();
}

http::Response Server::handleDevAccount(const http::Request& req) {
    if (!objectBody(req)) return apiErr(400, "bad_request", "");
    Account a;
    a.ID = newID("acct_");
    // The plain secret appears only in this answer; the account record keeps just its hash.
    const std::string secret = newSecret();
    a.SecretHash = hashSecret(secret);
    {
        std::lock_guard lock(store_->mu);
        store_->Accounts[a.ID] = a;
        (void)store_->appendLocked(OpAccount, &store_->Accounts[a.ID], nullptr);
    }
    auto v = json::Value::Object();
    v.set("account_id", a.ID);
    v.set("account_secret", secret);
    return writeJSON(200, v);
}

http::Response Server::handleDevDevice(const http::Request& req) {
    const auto body = objectBody(req);
    if (!body) return apiErr(400, "bad_request", "");
    std::string account, secret, role, name;
    json::Fields f(*body, "server.devDeviceReq");
    f.read("account_id", account);
    f.read("account_secret", secret);
    f.read("role", role);
    f.read("name", name);
    // A missing role stays empty and is refused here with the unknown ones.
    if (f.err() || (role != "host" && role != "client")) return apiErr(400, "bad_request", "");
    const auto now = wallNow();
    Device d;
    {
        std::lock_guard lock(store_->mu);
        auto it = store_->Accounts.find(account);
        const std::string hash = hashSecret(secret);
        // The comparison needs equal lengths, hence the size test first. It also rejects accounts
        // made by ticket, whose hash is empty against the 64 characters computed here.
        if (it == store_->Accounts.end() || it->second.SecretHash.size() != hash.size() ||
            !common::crypto::constantTimeEqual(common::view(it->second.SecretHash), common::view(hash)))
            return apiErr(401, "bad_credentials", "");
        d.ID = newID("dev_");
        d.Account = account;
        d.Role = role;
        d.Name = name;
        d.Created = unixSeconds(now);
        store_->Devices[d.ID] = d;
        (void)store_->appendLocked(OpDevice, nullptr, &store_->Devices[d.ID]);
    }
    // A fixed 30 days (2592000 seconds) that doesn't follow TokenTTL.
    auto tok = token::sign(cfg.Secret, token::Device{account, d.ID, role, unixSeconds(now) + 30 * 86400});
    if (!tok.ok()) return apiErr(500, "internal", "");
    auto v = json::Value::Object();
    v.set("device_id", d.ID);
    v.set("token", tok.value);
    return writeJSON(200, v);
}

}  // namespace roamwise::server
