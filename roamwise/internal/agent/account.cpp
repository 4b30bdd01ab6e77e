/*
 * Keeps a device signed in, registers it with a rendezvous server and carries tunnels over peer
 * sessions until its context ends. An outer loop gets a token and connects; the connection then
 * either accepts sessions as the host or dials the first configured peer, and its error decides
 * how long the loop waits before the next round. A ticker thread rewrites the status file, and
 * during a connection a keeper thread rereads the config and renews the token. These threads and
 * the agent's callbacks share the config, token state and session table under one non-recursive
 * mutex, so methods that lock it must be called without it.
 */
#include "roamwise/internal/agent/account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "roamwise/internal/agent/config.h"
#include "roamwise/internal/agent/sessionqueue.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/gocompat/http.h"
#include "roamwise/internal/gocompat/time.h"
#include "roamwise/internal/peer/agent.h"
#include "roamwise/internal/token/token.h"
#include "roamwise/internal/tunnel/tunnel.h"

namespace roamwise::agent {

using namespace std::chrono_literals;
using gocompat::Context;
using gocompat::ContextPtr;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// ---- API errors ----

namespace {

// The marker that tells API refusals from other errors: apiError sets it as the cause, and errCode
// looks for it there.
const Error& errAPIRefusal() {
    static const Error e = Error::New("roamwise: api refusal");
    return e;
}

}  // namespace

// The code goes before the first ": " so that errCode can cut it out again. A code must not
// contain that separator, but a message may: "bad_token" with "a: b" still reads back as
// "bad_token".
Error apiError(const std::string& code, const std::string& message) {
    return Error::Wrap(code + ": " + message, errAPIRefusal());
}

// Walks from the outermost error inward and returns the code of the first refusal it meets, from
// the API or the rendezvous server. An error without one, such as a failed request, gives an empty
// string, which callers treat as a passing fault and not as a verdict on the token or ticket.
std::string errCode(const Error& err) {
    for (Error e = err; e; e = e.cause()) {
        if (e.cause() == errAPIRefusal()) {
            const auto& t = e.text();
            return t.substr(0, t.find(": "));
        }
        // A refusal of the rendezvous server at this link of the chain.
        if (auto se = peer::AsServerError(e); se && !peer::AsServerError(e.cause())) return se->Code;
    }
    return "";
}

namespace {

// The two codes that end a running connection; with other renewal errors the current token stays
// in use.
bool tokenGone(const std::string& code) { return code == "bad_token" || code == "token_expired"; }

// True when the whole span passed, false when the context ended first, so it can serve directly as
// a loop condition.
bool sleepCtx(const ContextPtr& ctx, gocompat::Duration d) { return !ctx->Done().waitFor(d); }

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::int64_t unixNow() { return gocompat::UnixTime::from(std::chrono::system_clock::now()).seconds; }

// expiresAt is in Unix seconds. Only a udpAuth of 1 turns signed UDP on; a missing field stays 0
// and leaves it off.
struct deviceReply {
    std::string deviceID, accountID, token;
    std::int64_t expiresAt = 0;
    std::int64_t udpAuth = 0;
};

// rx, tx and sampleAt hold the previous traffic sample, from which status() works out the rates.
// The sample time is on the steady clock, so setting the wall clock does not distort them.
struct sessionInfo {
    std::shared_ptr<peer::Session> session;
    std::shared_ptr<tunnel::Tunnel> tun;
    WallTime since;
    std::int64_t rx = 0, tx = 0;
    std::optional<SteadyTime> sampleAt;
    double rxKbps = 0, txKbps = 0;
};

// mu_ guards the config, token state, agent pointer, sessions and shown state. o_, kp_ and
// deviceID_ are settled in run() before the first thread starts and are read without the lock
// afterwards.
class acctRunner {
public:
    explicit acctRunner(accountOpts o) : o_(std::move(o)) {}
    int run(const ContextPtr& ctx);

private:
    // State and status.
    void setState(const std::string& state, const std::string& detail, std::optional<wire::Error> err = {});
    json::Value status();
    void writeStatus();
    // Returns a copy, so a caller can go on using one consistent config while reload() replaces
    // cfg_ on another thread.
    Config config() {
        std::lock_guard lock(mu_);
        return cfg_;
    }
    bool reload();
    void waitForChange(const ContextPtr& ctx, gocompat::Duration span);
    void logf(const std::string& line) { o_.logf(line); }

    // Tokens.
    Result<deviceReply> post(const std::string& path, const json::Value& body);
    Error ensureToken(bool force);
    void takeRefresh(const std::string& sent, const deviceReply& answer);
    Error confirmRefusal(const peer::ServerError& refusal);
    bool recheckUDPAuth();
    void saveCache();
    Result<Bytes> pinnedKey(const wire::Peer& intro);

    // Connections.
    Error connect(const ContextPtr& ctx);
    Error serve(const ContextPtr& ctx, const std::shared_ptr<peer::Agent>& a);
    Error dial(const ContextPtr& ctx, const std::shared_ptr<peer::Agent>& a);
    void dropSession(peer::Session* s);

    accountOpts o_;
    noise::Keypair kp_;
    std::string deviceID_;
    std::mutex mu_;
    Config cfg_;
    // The modification time of the config last taken by reload(). It moves only on a good load, so
    // a file that failed to load is tried again.
    std::optional<struct timespec> mod_;
    agentState st_;
    // Outlives a single agent: connect() hands it to the new one and stores that agent's value
    // again at teardown.
    gocompat::Duration clockOffset_{0};
    std::string state_, detail_;
    std::optional<wire::Error> err_;
    WallTime since_ = std::chrono::system_clock::now();
    std::shared_ptr<peer::Agent> agent_;
    // Keyed by raw pointer; the shared_ptr in the entry keeps the session alive, so the key stays
    // valid as long as the entry is there.
    std::map<peer::Session*, sessionInfo> sessions_;
    // Keeps the ticker and setState() from replacing the status file at the same time, without
    // holding mu_ during file work.
    std::mutex writeMu_;
};

// ---- state and status ----

void acctRunner::setState(const std::string& state, const std::string& detail, std::optional<wire::Error> err) {
    // The error is replaced on every call, and cleared when none is given, even if state and
    // detail are the same. Repeating a state is cheap, since it neither logs, nor writes the file,
    // nor moves since_.
    bool changed;
    {
        std::lock_guard lock(mu_);
        changed = state != state_ || detail != detail_;
        state_ = state;
        detail_ = detail;
        err_ = std::move(err);
        if (changed) since_ = std::chrono::system_clock::now();
    }
    // From here on mu_ must be free, because writeStatus() locks it again through status().
    if (!changed) return;
    logf("state: " + state + " " + detail);
    writeStatus();
}

// Builds the snapshot under mu_, so its fields belong together. It is not a pure read: it also
// advances the traffic samples in sessions_.
json::Value acctRunner::status() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::system_clock::now();
    const auto steadyNow = std::chrono::steady_clock::now();
    struct row {
        std::string sortKey;
        std::string peer, path;
        double rtt = 0;
        json::Value v;
    };
    std::vector<row> rows;
    std::map<std::string, std::string> names;
    for (const auto& p : cfg_.Peers) names.emplace(lower(p.DeviceID), p.Name);
    for (auto& [ptr, info] : sessions_) {
        auto& s = *info.session;
        const std::int64_t rx = s.RxBytes.load(), tx = s.TxBytes.load();
        if (info.sampleAt) {
            // Rates are in kilobits per second: 125000 more bytes over 1 s give 8 * 125000 / 1 /
            // 1000 = 1000. Under half a second the old rate and the old sample both stay, so that
            // calls close together, from setState() and the ticker, don't give jumpy figures. A
            // new session shows 0 until its second sample.
            const double secs = std::chrono::duration<double>(steadyNow - *info.sampleAt).count();
            if (secs >= 0.5) {
                info.rxKbps = round2(8.0 * double(rx - info.rx) / secs / 1000);
                info.txKbps = round2(8.0 * double(tx - info.tx) / secs / 1000);
            }
        }
        if (!info.sampleAt || steadyNow - *info.sampleAt >= 500ms) {
            info.sampleAt = steadyNow;
            info.rx = rx;
            info.tx = tx;
        }
        const auto path = s.Path();
        const auto rtt = s.RTT();
        const std::string since = gocompat::FormatRFC3339(info.since);
        auto v = json::Value::Object();
        v.set("peer", s.PeerDevice);
        if (auto it = names.find(s.PeerDevice); it != names.end()) v.setOmitEmpty("peer_name", it->second);
        v.set("path", path.Kind);
        v.set("remote", path.Remote);
        v.set("rtt_ms", json::Value::Float(rtt.P50Ms));
        v.set("rtt_last_ms", json::Value::Float(rtt.LastMs));
        v.set("rx_kbps", json::Value::Float(info.rxKbps));
        v.set("tx_kbps", json::Value::Float(info.txKbps));
        v.set("since", since);
        v.set("rekeys", json::Value::Int(path.Rekeys));
        if (cfg_.Role == "host" && info.tun) {
            std::map<std::string, json::Value> ports;
            for (const auto& [host, local] : info.tun->LocalUDPPorts())
                ports[std::to_string(host)] = json::Value::Int(local);
            if (!ports.empty()) v.set("loopback_udp", json::Value::Map(ports));
        }
        if (info.tun && info.tun->Oversize.load() != 0)
            v.set("dropped_oversize", json::Value::Int(info.tun->Oversize.load()));
        rows.push_back({since + s.PeerDevice, s.PeerDevice, path.Kind, rtt.P50Ms, std::move(v)});
    }
    // Has to come before the choice below, which keeps a pointer into rows. The device id at the
    // end of the key orders sessions with the same start time.
    std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.sortKey < b.sortKey; });
    const row* chosen = nullptr;
    // Takes the first row, unless a later one is direct and the choice so far is not. With the
    // kinds other, direct, direct it settles on the second.
    for (const auto& r : rows)
        if (!chosen || (r.path == "direct" && chosen->path != "direct")) chosen = &r;

    auto v = json::Value::Object();
    v.set("v", json::Value::Int(1));
    v.set("updated", gocompat::FormatRFC3339(now));
    v.set("pid", json::Value::Int(::getpid()));
    v.set("role", cfg_.Role);
    v.set("state", state_);
    v.set("detail", detail_);
    v.set("state_since", gocompat::FormatRFC3339(since_));
    if (err_) {
        auto e = json::Value::Object();
        e.set("code", err_->Code);
        e.set("message", err_->Message);
        v.set("error", std::move(e));
    } else {
        v.set("error", json::Value::Null());
    }
    v.set("device_id", deviceID_);
    v.setOmitEmpty("account_id", st_.AccountID);
    if (agent_) {
        v.setOmitEmpty("server", agent_->Server().String());
        v.setOmitEmpty("public_address", agent_->Observed());
    }
    v.set("path", chosen ? chosen->path : "");
    if (chosen) v.setOmitEmpty("peer", chosen->peer);
    if (chosen && chosen->rtt != 0) v.set("rtt_ms", json::Value::Float(chosen->rtt));
    if (cfg_.Role == "client") v.setOmitEmpty("listen", o_.listen);
    auto list = json::Value::Array();
    for (auto& r : rows) list.push(std::move(r.v));
    v.set("sessions", std::move(list));
    return v;
}

// An empty path turns the status file off. The snapshot is taken before writeMu_ is locked, so the
// two mutexes are not held together here, and a failure to encode leaves the previous file in
// place.
void acctRunner::writeStatus() {
    if (o_.status.empty()) return;
    const auto v = status();
    auto text = json::MarshalIndent(v, "", "  ");
    if (!text.ok()) return;
    std::lock_guard lock(writeMu_);
    writeReplacing(o_.status, text.value, 0644);
}

// True only when a new config was put in place. A missing, unchanged or invalid file gives false
// and leaves cfg_ alone; ensureToken() is forced on the strength of this result.
bool acctRunner::reload() {
    struct stat sb{};
    if (::stat(o_.config.c_str(), &sb) != 0) return false;
    {
        std::lock_guard lock(mu_);
        if (mod_ && mod_->tv_sec == sb.st_mtim.tv_sec && mod_->tv_nsec == sb.st_mtim.tv_nsec) return false;
    }
    auto loaded = loadConfig(o_.config);
    if (!loaded.ok()) {
        logf("config: " + loaded.err.text() + " (keeping the last good one)");
        return false;
    }
    std::lock_guard lock(mu_);
    cfg_ = loaded.value;
    // This time was read before the file was loaded. If the file is rewritten in between, the next
    // call sees a different time and loads it again.
    mod_ = sb.st_mtim;
    return true;
}

// Naps at most 2 s at a time, cutting the last nap to what is left, and returns early when a new
// config was loaded or the context ended. Callers don't learn which it was and check again for
// themselves.
void acctRunner::waitForChange(const ContextPtr& ctx, gocompat::Duration span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (!sleepCtx(ctx, std::min<gocompat::Duration>(2s, end - std::chrono::steady_clock::now()))) return;
        if (reload()) return;
    }
}

// ---- tokens ----

Result<deviceReply> acctRunner::post(const std::string& path, const json::Value& body) {
    // Paths begin with a slash, so trailing ones are taken off the base to avoid doubling them.
    std::string base = config().API;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto data = json::Marshal(body);
    if (!data.ok()) return data.err;
    auto resp = gocompat::http::Post(base + path, "application/json", data.value, 15s, 65536);
    if (!resp.ok()) return resp.err;
    if (resp.value.StatusCode == 200) {
        auto doc = json::ParseObject(resp.value.Body, "main.deviceReply");
        deviceReply r;
        if (doc.ok()) {
            json::Fields f(doc.value, "main.deviceReply");
            f.read("device_id", r.deviceID);
            f.read("account_id", r.accountID);
            f.read("token", r.token);
            f.read("expires_at", r.expiresAt);
            f.read("udp_auth", r.udpAuth);
            if (!f.err() && !r.token.empty()) return r;
        }
        // A 200 without a usable token is a plain error with no code, so it is retried like a
        // network fault and does not condemn the ticket or token.
        return Error::New(path + ": unreadable answer");
    }
    // Only an answer that carries a code becomes a refusal errCode() can recognise; otherwise the
    // HTTP status is reported as plain text.
    auto doc = json::ParseObject(resp.value.Body, "wire.Error");
    if (doc.ok()) {
        json::Fields f(doc.value, "wire.Error");
        std::string code, message;
        f.read("code", code);
        f.read("message", message);
        if (!code.empty()) return apiError(code, message);
    }
    return Error::New(path + " answered " + std::to_string(resp.value.StatusCode));
}

// Copies under the lock and saves after releasing it, so a slow disk does not hold up the other
// threads.
void acctRunner::saveCache() {
    agentState copy;
    {
        std::lock_guard lock(mu_);
        copy = st_;
    }
    saveState(o_.state, copy);
}

// Tries the ticket first and the saved token second, and returns an empty error once either gives
// a fresh token. With force set, a token that is still good is renewed too.
Error acctRunner::ensureToken(bool force) {
    const Config c = config();
    const std::string sha = ticketSHA(c.Ticket);
    agentState st;
    bool noAgent;
    {
        std::lock_guard lock(mu_);
        st = st_;
        noAgent = !agent_;
    }
    const std::int64_t now = unixNow();
    // Renewal starts two hours ahead: an expiry of now + 7201 is left alone, now + 7200 is
    // renewed. A changed ticket, or a state that has no time for its UDP setting, also needs a new
    // answer.
    if (!force && !st.Token.empty() && st.TicketSHA == sha && st.TokenExp > now + 7200 && st.UDPAuthAt != 0)
        return {};
    std::optional<deviceReply> answer;
    Error remembered;
    // While the saved state marks this ticket's hash as bad, only the token is tried. Another
    // ticket has another hash and so gets its turn.
    if (!c.Ticket.empty() && !(st.TicketSHA == sha && st.TicketBad)) {
        // With an agent running this is a background renewal, which must not replace the state
        // shown for the connection.
        if (noAgent) setState("signing_in", "signing in with the ticket from the app");
        auto body = json::Value::Object();
        body.set("ticket", c.Ticket);
        auto r = post("/v1/devices", body);
        if (r.ok()) {
            answer = r.value;
        } else {
            const auto code = errCode(r.err);
            // Only these two codes condemn the ticket. Other failures return at once without
            // marking it, so the next call can post it again.
            if (code != "bad_ticket" && code != "ticket_expired") return r.err;
            {
                std::lock_guard lock(mu_);
                st_.TicketSHA = sha;
                st_.TicketBad = true;
            }
            saveCache();
            // Returned only if there is no saved token to try; a failed refresh puts its own error
            // here instead.
            remembered = r.err;
        }
    }
    if (!answer && !st.Token.empty()) {
        auto body = json::Value::Object();
        body.set("token", st.Token);
        auto r = post("/v1/devices/refresh", body);
        if (r.ok()) {
            answer = r.value;
            remembered = {};
        } else {
            remembered = r.err;
        }
    }
    if (answer) {
        std::shared_ptr<peer::Agent> a;
        {
            std::lock_guard lock(mu_);
            // Records the current ticket's hash with the token. Without it the check at the top
            // would not match, and every call would ask the API again.
            st_ = agentState{answer->deviceID, answer->accountID, answer->token, answer->expiresAt, sha, false,
                             answer->udpAuth == 1, now};
            a = agent_;
        }
        saveCache();
        // A running agent gets the new token as well, outside mu_, through the pointer copied
        // under it.
        if (a) {
            a->SetToken(answer->token);
            a->SetUDPAuth(answer->udpAuth == 1);
        }
        return {};
    }
    if (remembered) return remembered;
    return apiError("no_ticket", "no ticket from the app yet");
}

// Stores the answer to a refresh made with the token sent. The keeper may have renewed meanwhile,
// so the token is replaced only if it is still the one that was sent; the UDP setting is taken
// either way.
void acctRunner::takeRefresh(const std::string& sent, const deviceReply& answer) {
    std::shared_ptr<peer::Agent> a;
    std::string tok;
    bool udp;
    {
        std::lock_guard lock(mu_);
        if (st_.Token == sent) {
            st_.Token = answer.token;
            st_.TokenExp = answer.expiresAt;
        }
        st_.UDPAuth = answer.udpAuth == 1;
        st_.UDPAuthAt = unixNow();
        a = agent_;
        tok = st_.Token;
        udp = st_.UDPAuth;
    }
    saveCache();
    if (a) {
        a->SetToken(tok);
        a->SetUDPAuth(udp);
    }
}

// The agent's hook for a refusal that came over UDP, which is not final until the API agrees. If
// the API answers token_expired, that error is returned and the refusal stands; if the API accepts
// the token or can't be reached, the empty result keeps the connection up.
Error acctRunner::confirmRefusal(const peer::ServerError& refusal) {
    std::string sent;
    {
        std::lock_guard lock(mu_);
        sent = st_.Token;
    }
    auto body = json::Value::Object();
    body.set("token", sent);
    auto r = post("/v1/devices/refresh", body);
    if (!r.ok()) {
        if (tokenGone(errCode(r.err))) return r.err;
        logf("couldn't check the " + refusal.Code + " that came over UDP with the API (" + r.err.text() +
             "); staying up");
        return {};
    }
    takeRefresh(sent, r.value);
    logf("the API still accepts this device, so the " + refusal.Code + " that came over UDP is ignored");
    return {};
}

// True only when the API answered and its UDP setting differs from the stored one, which gives
// connect() a reason to wait for registration once more. takeRefresh() has already passed the
// setting to the agent by then.
bool acctRunner::recheckUDPAuth() {
    std::string sent;
    bool before;
    {
        std::lock_guard lock(mu_);
        sent = st_.Token;
        before = st_.UDPAuth;
    }
    auto body = json::Value::Object();
    body.set("token", sent);
    auto r = post("/v1/devices/refresh", body);
    if (!r.ok()) return false;
    takeRefresh(sent, r.value);
    const bool now = r.value.udpAuth == 1;
    if (now == before) return false;
    logf(std::string("the API says the server ") + (now ? "takes" : "doesn't take") +
         " signed UDP packets now; switching");
    return true;
}

Result<Bytes> acctRunner::pinnedKey(const wire::Peer& intro) {
    const Config c = config();
    // Points into the local copy c, so a reload on another thread can't leave it dangling.
    const PeerEntry* pin = nullptr;
    for (const auto& p : c.Peers)
        if (json::EqualFold(p.DeviceID, intro.PeerDevice)) {
            pin = &p;
            break;
        }
    if (!pin) return Error::New(intro.PeerDevice + " isn't paired with this device; refused");
    auto key = common::fromHex(pin->PublicKey);
    // The id is derived from the key, so an entry whose key and id don't belong together is
    // refused. The length is checked first, so the id is worked out only from a 32-byte key.
    if (!key || key->size() != 32 || token::DeviceID(*key) != lower(pin->DeviceID))
        return Error::New("the pinned key for " + pin->DeviceID + " doesn't match its id");
    // A key offered by the server has to equal the pinned one, and an empty offer is allowed. In
    // both cases the key returned is the one from the config, not the server's.
    if (!intro.PeerKey.empty() && !json::EqualFold(intro.PeerKey, pin->PublicKey))
        return Error::New("the server offered another key for " + pin->DeviceID + "; refused");
    return std::move(*key);
}

// ---- connections ----

void acctRunner::dropSession(peer::Session* s) {
    // Takes the entry out under the lock and closes it afterwards. If the session is no longer in
    // the table, nothing is done.
    std::optional<sessionInfo> info;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(s);
        if (it == sessions_.end()) return;
        info = std::move(it->second);
        sessions_.erase(it);
    }
    if (info->tun) info->tun->Close();
    info->session->Close();
}

// Runs one agent from creation to teardown. c1 covers the agent's work and c2, inside it, covers
// serve() or dial() and the keeper, so those can be stopped while the agent is still there for
// cleanup. An empty result makes run() start again at once; an error makes it wait.
Error acctRunner::connect(const ContextPtr& ctx) {
    std::string tok;
    bool udp;
    gocompat::Duration offset;
    {
        std::lock_guard lock(mu_);
        tok = st_.Token;
        udp = st_.UDPAuth;
        offset = clockOffset_;
    }
    auto c1 = Context::WithCancel(ctx);
    const Config c = config();
    peer::Config pc;
    pc.Servers = c.Servers;
    pc.Token = tok;
    pc.Static = kp_;
    // This hook and ConfirmRefusal below borrow the runner and lock mu_ themselves, so the runner
    // has to outlive the agent.
    pc.VerifyPeer = [this](const wire::Peer& p) { return pinnedKey(p); };
    pc.SkipVPN = !c.AllowVPN;
    pc.NoDirect = o_.noDirect;
    pc.ConfirmRefusal = [this](const peer::ServerError& se) { return confirmRefusal(se); };
    pc.UDPAuth = udp;
    pc.ClockOffset = offset;
    pc.Logf = o_.logf;
    auto made = peer::Agent::NewAgent(std::move(pc));
    if (!made.ok()) {
        c1->cancel();
        return made.err;
    }
    auto a = made.value;
    {
        // Published before registration, so the status can show the server and token updates reach
        // the agent while it waits.
        std::lock_guard lock(mu_);
        agent_ = a;
    }
    setState("signing_in", "reaching the Roamwise server");

    // The agent and sessions are taken out of the shared state first, so other threads stop
    // finding them, and are closed without the lock. Goodbye() comes before Close(), while the
    // agent can still send. Every return after this point has to run it.
    auto cleanup = [&] {
        std::map<peer::Session*, sessionInfo> old;
        {
            std::lock_guard lock(mu_);
            agent_.reset();
            old.swap(sessions_);
        }
        for (auto& [p, info] : old) {
            if (info.tun) info.tun->Close();
            info.session->Close();
        }
        a->Goodbye();
        a->Close();
        {
            std::lock_guard lock(mu_);
            clockOffset_ = a->ClockOffset();
        }
        c1->cancel();
    };

    Error regErr;
    bool second = false;
    // Allows up to two waits of 20 s. When the first runs out, the API is asked whether the UDP
    // setting has changed, since packets signed the wrong way may go unanswered; only if it has is
    // there a second wait.
    for (;;) {
        auto w = Context::WithTimeout(c1, 20s);
        for (;;) {
            regErr = a->WaitRegistered(w);
            // A refusal the server sends while registering does not end the wait.
            if (regErr && peer::AsServerError(regErr) && !w->done()) continue;
            break;
        }
        const bool timedOut = regErr && w->done() && !c1->done();
        // The last answer may have been a refusal that the inner loop skipped. Reporting the
        // timeout instead keeps that refusal from being taken as the outcome.
        if (timedOut) regErr = gocompat::DeadlineExceeded;
        w->cancel();
        if (timedOut && !second && !ctx->done()) {
            second = true;
            if (recheckUDPAuth()) continue;
        }
        break;
    }
    if (regErr) {
        cleanup();
        return regErr;
    }

    auto c2 = Context::WithCancel(c1);
    std::mutex causeMu;
    Error cause;
    // Holds references to locals of connect(), so it must be joined before they go away. A reread
    // config forces a renewal, because it may bring a new ticket.
    std::thread keeper([&, c2] {
        while (sleepCtx(c2, 30s)) {
            const bool reread = reload();
            auto err = ensureToken(reread);
            if (!err) continue;
            // A lost token ends the connection: the cause is stored before c2 is cancelled, so
            // connect() finds it after the join. Other errors are logged and tried again 30 s
            // later.
            if (tokenGone(errCode(err))) {
                {
                    std::lock_guard lock(causeMu);
                    cause = err;
                }
                c2->cancel();
                return;
            }
            logf("token renewal: " + err.text() + " (keeping the current one)");
        }
    });
    Error err = c.Role == "host" ? serve(c2, a) : dial(c2, a);
    c2->cancel();
    keeper.join();
    // serve() and dial() return an empty error when c2 is cancelled, so the keeper's cause is used
    // then. An error of their own takes precedence.
    if (!err) {
        std::lock_guard lock(causeMu);
        err = cause;
    }
    cleanup();
    return err;
}

// Opens a tunnel for each session that arrives and checks the table about once a second. It
// returns empty when the context ends, or an error once the server's refusal says the token is
// gone.
Error acctRunner::serve(const ContextPtr& ctx, const std::shared_ptr<peer::Agent>& a) {
    setState("ready", "online; no laptop connected");
    auto queue = std::make_shared<sessionQueue>(8);
    // Wakes the queue on cancellation, so that stopping doesn't have to wait for the one-second
    // deadline.
    const auto hook = ctx->Done().onRaise([queue] { queue->wake(); });
    // The queue is shared with the callback, which may outlive this call. A session the queue does
    // not accept is closed here, as nobody else would take it.
    a->OnSession([queue](std::shared_ptr<peer::Session> s) {
        if (!queue->push(s)) s->Close();
    });
    // Takes the wake-up hook off again on every way out of this function.
    struct unhook {
        ContextPtr c;
        std::uint64_t id;
        ~unhook() { c->Done().remove(id); }
    } un{ctx, hook};
    auto next = std::chrono::steady_clock::now() + 1s;
    for (;;) {
        auto s = queue->wait(next);
        if (ctx->done()) return {};
        if (auto e = a->TakeError(); e && tokenGone(errCode(*e))) return *e;
        if (s) {
            auto t = tunnel::Tunnel::Host(tunnel::MakeSender(s), gameStreamPreset(), "", "", 0, o_.targetOffset,
                                          o_.logf);
            if (!t.ok()) {
                logf("tunnel: " + t.err.text());
                s->Close();
                continue;
            }
            std::vector<std::shared_ptr<tunnel::Tunnel>> replaced;
            {
                std::lock_guard lock(mu_);
                // Keeps one entry per device: when a laptop reconnects, its older entries make way
                // for the new session. Their tunnels are collected here and closed after the lock
                // is released.
                for (auto it = sessions_.begin(); it != sessions_.end();) {
                    if (it->second.session->PeerDevice == s->PeerDevice) {
                        if (it->second.tun) replaced.push_back(it->second.tun);
                        it = sessions_.erase(it);
                    } else {
                        ++it;
                    }
                }
                sessionInfo info;
                info.session = s;
                info.tun = t.value;
                info.since = std::chrono::system_clock::now();
                sessions_[s.get()] = std::move(info);
            }
            for (auto& tun : replaced) tun->Close();
            continue;
        }
        // The wait can end before the deadline without a session, and the checks below should not
        // run more often than once a second.
        if (std::chrono::steady_clock::now() < next) continue;
        next = std::chrono::steady_clock::now() + 1s;
        reload();
        std::set<std::string> ids;
        // Built right after the reload, so a device taken out of the config loses its session in
        // this same pass.
        for (const auto& p : config().Peers) ids.insert(lower(p.DeviceID));
        std::vector<sessionInfo> gone;
        std::size_t n;
        {
            std::lock_guard lock(mu_);
            for (auto it = sessions_.begin(); it != sessions_.end();) {
                auto& sess = *it->second.session;
                // Drops a session that has ended, fails the 30 s liveness check, or belongs to a
                // device no longer in the config.
                if (sess.Done().raised() || !sess.Alive(30s) || !ids.count(sess.PeerDevice)) {
                    gone.push_back(std::move(it->second));
                    it = sessions_.erase(it);
                } else {
                    ++it;
                }
            }
            n = sessions_.size();
        }
        for (auto& g : gone) {
            if (g.tun) g.tun->Close();
            g.session->Close();
        }
        if (n > 0)
            setState("connected", std::to_string(n) + " laptop(s) connected");
        else
            setState("ready", "online; no laptop connected");
    }
}

// Connects to the first configured peer and keeps at it until the context ends. The config is read
// anew each round, so a changed host is picked up at the next attempt. An empty peer list returns
// no_mac, which run() handles as an error with backoff and not as signed out.
Error acctRunner::dial(const ContextPtr& ctx, const std::shared_ptr<peer::Agent>& a) {
    while (!ctx->done()) {
        const Config c = config();
        if (c.Peers.empty()) return apiError("no_mac", "no host is paired in the config");
        const std::string id = c.Peers[0].DeviceID;
        const std::string name = c.Peers[0].Name;
        setState("connecting", "asking the server for " + (name.empty() ? std::string("the host") : name));
        auto w = Context::WithTimeout(ctx, 20s);
        auto sess = a->Connect(w, lower(id));
        w->cancel();
        if (!sess.ok()) {
            // Cancelling the context makes Connect() fail too, so this is checked before the error
            // is interpreted.
            if (ctx->done()) return {};
            const auto code = errCode(sess.err);
            if (tokenGone(code)) return sess.err;
            if (code == "mac_offline") {
                setState("mac_offline", (name.empty() ? std::string("The host") : name) +
                                            " isn't online right now; retrying",
                         wire::Error{"mac_offline", "the host isn't online", {}});
            } else {
                setState("connecting", "no answer yet; retrying");
            }
            if (!sleepCtx(ctx, 5s)) return {};
            continue;
        }
        auto s = sess.value;
        auto t = tunnel::Tunnel::Client(tunnel::MakeSender(s), gameStreamPreset(), "", o_.listen, o_.offset, 0,
                                        o_.logf);
        // Ends the whole connection, not just this attempt. The session isn't in sessions_ yet, so
        // cleanup would miss it and it has to be closed here.
        if (!t.ok()) {
            s->Close();
            return Error::Wrap("listening for the stream: " + t.err.text() +
                                   " (is Korvel or another agent on these ports?)",
                               t.err);
        }
        {
            std::lock_guard lock(mu_);
            sessionInfo info;
            info.session = s;
            info.tun = t.value;
            info.since = std::chrono::system_clock::now();
            sessions_[s.get()] = std::move(info);
        }
        const std::string shown = name.empty() ? std::string("the host") : name;
        setState("connected", "connected to " + shown + " via " + s->Path().Kind);
        Error fatal;
        while (!ctx->done() && s->Alive(20s) && !s->Done().raised()) {
            if (!sleepCtx(ctx, 1s)) break;
            if (auto e = a->TakeError(); e && tokenGone(errCode(*e))) {
                fatal = *e;
                break;
            }
            // The session may have ended during the nap; checking again avoids showing it as
            // connected once more.
            if (s->Done().raised()) break;
            // The path kind can change during a session. If it hasn't, the text is the same and
            // setState() does nothing more.
            setState("connected", "connected to " + shown + " via " + s->Path().Kind);
        }
        // Said only when this side is stopping, and before dropSession() closes the session.
        if (ctx->done()) s->Goodbye();
        dropSession(s.get());
        if (fatal) return fatal;
        if (ctx->done()) return {};
        // There is no pause before the next attempt. The local pointer still holds the session
        // after dropSession(), so it can be asked how it ended.
        setState("reconnecting", s->PeerSaidGoodbye() ? "the host ended the session; reconnecting"
                                                      : "the host stopped answering; reconnecting");
    }
    return {};
}

// Returns 1 if the config or the private key can't be used, before any thread is started, and 0
// once the context ends.
int acctRunner::run(const ContextPtr& ctx) {
    auto loaded = loadConfig(o_.config);
    if (!loaded.ok()) {
        (o_.logf ? o_.logf : prefixedLog("?"))(loaded.err.text());
        return 1;
    }
    if (!o_.logf) o_.logf = prefixedLog(loaded.value.Role);
    // A key passed in the options wins over the one in the config.
    std::optional<Bytes> key = o_.key;
    if (!key) key = common::fromHex(loaded.value.PrivateKey);
    auto kp = key ? noise::KeypairFromPrivate(*key) : Result<noise::Keypair>(Error::New("no key"));
    if (!kp.ok()) {
        logf("no usable private key: give it with -key-stdin or -key-file");
        return 1;
    }
    kp_ = kp.value;
    deviceID_ = token::DeviceID(kp_.Public);
    if (o_.state.empty()) o_.state = o_.config + ".state";
    {
        std::lock_guard lock(mu_);
        cfg_ = loaded.value;
        st_ = loadState(o_.state);
        // A saved token belongs to the device it was issued for. After a change of key the id
        // differs, and the old state is dropped so the device signs in afresh.
        if (!st_.DeviceID.empty() && st_.DeviceID != deviceID_) st_ = agentState{};
    }
    setState("starting", "starting up");
    auto tickCtx = Context::WithCancel(ctx);
    // Rewrites the status every second even when the state stays the same, so traffic rates and
    // round-trip times stay current. It uses this runner and is joined before run() returns.
    std::thread ticker([this, tickCtx] {
        while (sleepCtx(tickCtx, 1s)) writeStatus();
    });

    // The retry delay doubles up to a cap: 5, 10, 20, 40, 80, then 120 s. It goes back to 5 s only
    // after a connection that ended without an error.
    gocompat::Duration b = 5s;
    while (!ctx->done()) {
        reload();
        const Config c = config();
        if (c.Servers.empty() || c.API.empty()) {
            setState("error", "the config has no Roamwise server yet",
                     wire::Error{"no_server", "no Roamwise server is set", {}});
            waitForChange(ctx, 30s);
            continue;
        }
        Error err = ensureToken(false);
        if (!err) err = connect(ctx);
        // An error caused by shutting down should not be shown as a failure, so this comes before
        // the error is looked at.
        if (ctx->done()) break;
        if (!err) {
            b = 5s;
            continue;
        }
        const auto code = errCode(err);
        // Retrying soon won't help with these codes, since a new ticket arrives through the
        // config. The wait therefore watches the file for up to 300 s and leaves the backoff as it
        // is.
        if (code == "no_ticket" || code == "bad_ticket" || code == "ticket_expired" || tokenGone(code)) {
            setState("signed_out", "waiting for the app to fetch a new ticket", wire::Error{code, err.text(), {}});
            waitForChange(ctx, 300s);
        } else {
            setState("error", "can't reach the Roamwise server; retrying",
                     wire::Error{code.empty() ? "server_unreachable" : code, err.text(), {}});
            sleepCtx(ctx, b);
            b = std::min<gocompat::Duration>(2 * b, 120s);
        }
    }
    setState("stopped", "");
    writeStatus();
    tickCtx->cancel();
    ticker.join();
    return 0;
}

}  // namespace

int runAccount(const ContextPtr& ctx, accountOpts o) {
    acctRunner r(std::move(o));
    return r.run(ctx);
}

}  // namespace roamwise::agent
