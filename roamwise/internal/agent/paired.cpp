/*
 * Keeps one paired device online: it enrolls with the server using the pairing secret, opens a
 * peer agent and carries the stream's ports through a tunnel until the context ends. After loading
 * the config, a loop makes one host or client attempt at a time; an attempt that returns an error
 * is followed by a growing pause, and one that returns none by an immediate restart. A ticker
 * thread writes the status file and the proof lines, while a watcher thread in each attempt
 * cancels it when the server list in the config changes. These threads share the config, state,
 * agent and session under one mutex.
 */
#include "roamwise/internal/agent/paired.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "roamwise/internal/agent/config.h"
#include "roamwise/internal/agent/sessionqueue.h"
#include "roamwise/internal/bench/bench.h"
#include "roamwise/internal/gocompat/time.h"
#include "roamwise/internal/pairing/pairing.h"
#include "roamwise/internal/peer/agent.h"
#include "roamwise/internal/peer/enroll.h"
#include "roamwise/internal/tunnel/tunnel.h"
#include "roamwise/internal/wire/datagram.h"

namespace roamwise::agent {

using namespace std::chrono_literals;
using gocompat::Context;
using gocompat::ContextPtr;
using WallTime = std::chrono::system_clock::time_point;

namespace {

// Sleeps for d; false when ctx ended first.
bool pairedSleepCtx(const ContextPtr& ctx, gocompat::Duration d) { return !ctx->Done().waitFor(d); }

// Up to three threads work on this object: the caller's in run(), the ticker that run() starts,
// and the config watcher of the current attempt. Both extra threads hold a plain pointer to it, so
// they are joined before run() returns.
class runner {
public:
    explicit runner(runOpts o) : o_(std::move(o)) {}

    gocompat::Error run(const ContextPtr& ctx);

private:
    void setState(const std::string& state, const std::string& detail);
    void set(std::shared_ptr<peer::Agent> a, std::shared_ptr<peer::Session> s);
    json::Value status();
    void writeStatus();
    void writeProof(WallTime t);
    Result<peer::EnrollResult> enroll(std::uint8_t type, const noise::Keypair& kp, const Bytes& secret);
    gocompat::Error hostOnce(const ContextPtr& ctx, const noise::Keypair& kp, const Bytes& secret);
    gocompat::Error clientOnce(const ContextPtr& ctx, const noise::Keypair& kp, const Bytes& secret);
    std::thread watchConfig(const ContextPtr& c);
    std::vector<std::string> servers() {
        std::lock_guard lock(mu_);
        return cfg_.Servers;
    }
    // Returns a copy, so callers can go on to slow network calls without holding mu_.
    Config config() {
        std::lock_guard lock(mu_);
        return cfg_;
    }
    void logf(const std::string& line) { o_.logf(line); }

    runOpts o_;
    // Guards the config, state, agent, session and proof fields below. It isn't recursive:
    // status(), servers() and config() lock it themselves and must not be called with it held.
    std::mutex mu_;
    Config cfg_;
    std::string state_, detail_;
    WallTime since_ = std::chrono::system_clock::now();
    // The agent and session here are for reporting in status() and writeProof(); the attempts
    // steer by their own local pointers and publish them through set().
    std::shared_ptr<peer::Agent> agent_;
    std::shared_ptr<peer::Session> session_;
    // Proof bookkeeping.
    std::optional<WallTime> lastProof_;
    // Counter readings at the previous proof line; the next line reports the differences from
    // them.
    std::int64_t lastTx_ = 0, lastRx_ = 0, lastSent_ = 0, lastAnswered_ = 0;
    // Only compared with the current session's address, never dereferenced, so it may outlive the
    // session it came from.
    const peer::Session* proofSession_ = nullptr;
    std::mutex writeMu_;  // status writes take turns
    // Set first thing in run(), so that enroll() ends early when the whole run is stopped.
    ContextPtr runCtx_;
};

// Repeating the same state and detail costs nothing: no log line and no file write. That lets the
// attempt loops call this every second and still report a change of path, such as relay to direct,
// when it happens. A new detail alone also moves since_.
void runner::setState(const std::string& state, const std::string& detail) {
    bool changed;
    {
        std::lock_guard lock(mu_);
        changed = state != state_ || detail != detail_;
        state_ = state;
        detail_ = detail;
        if (changed) since_ = std::chrono::system_clock::now();
    }
    // From here on mu_ is released; writeStatus() locks it again through status() and would
    // deadlock otherwise.
    if (!changed) return;
    logf("state: " + state + " " + detail);
    writeStatus();
}

void runner::set(std::shared_ptr<peer::Agent> a, std::shared_ptr<peer::Session> s) {
    std::lock_guard lock(mu_);
    agent_ = std::move(a);
    session_ = std::move(s);
}

// The whole snapshot is taken under mu_, so state, agent and session in it belong together. Host
// and client differ: only the host shows its pairing code, only the client shows its listen
// address and the host's name.
json::Value runner::status() {
    std::map<std::string, json::Value> m;
    std::lock_guard lock(mu_);
    const bool mac = cfg_.Role == "host";
    m["detail"] = json::Value::String(detail_);
    m["device_id"] = json::Value::String(cfg_.DeviceID);
    if (!mac) {
        m["listen"] = json::Value::String(o_.listen + " (ports +" + std::to_string(o_.offset) + ")");
        m["mac_name"] = json::Value::String(cfg_.MacName);
    }
    m["name"] = json::Value::String(cfg_.Name);
    if (mac) m["pairing_code"] = json::Value::String(cfg_.code());
    if (agent_) {
        m["public_address"] = json::Value::String(agent_->Observed());
        m["server_in_use"] = json::Value::String(agent_->Server().String());
    }
    m["role"] = json::Value::String(cfg_.Role);
    m["servers"] = json::Value::Strings(cfg_.Servers);
    if (session_) {
        std::map<std::string, json::Value> s;
        s["path"] = peer::ToJSON(session_->Path());
        s["peer"] = json::Value::String(session_->PeerDevice);
        s["rejected"] = json::Value::Int(session_->Rejected.load());
        s["rtt"] = peer::ToJSON(session_->RTT());
        s["rx_bytes"] = json::Value::Int(session_->RxBytes.load());
        s["tx_bytes"] = json::Value::Int(session_->TxBytes.load());
        m["session"] = json::Value::Map(s);
    }
    m["state"] = json::Value::String(state_);
    m["state_since"] = json::Value::String(gocompat::FormatRFC3339Local(since_));
    m["updated"] = json::Value::String(gocompat::FormatRFC3339Local(std::chrono::system_clock::now()));
    return json::Value::Map(m);
}

void runner::writeStatus() {
    if (o_.status.empty()) return;
    auto v = status();
    auto text = json::MarshalIndent(v, "", "  ");
    if (!text.ok()) return;
    // The ticker and setState() can both get here at once. status() has already let go of mu_, so
    // the two locks are never held together and a slow disk doesn't hold up the other threads.
    std::lock_guard lock(writeMu_);
    // The host's status contains the pairing code, hence a mode that gives access to the owner
    // alone.
    writeReplacing(o_.status, text.value, 0600);
}

// Appends one JSON line on the connection's quality. The ticker calls it every second, but a line
// is written only when 5 s have passed since the last one. Rates and loss cover that interval, not
// the whole session.
void runner::writeProof(WallTime t) {
    json::Value line;
    {
        std::lock_guard lock(mu_);
        if (lastProof_ && t - *lastProof_ < 5s) return;
        const double elapsed = lastProof_ ? std::chrono::duration<double>(t - *lastProof_).count() : 0;
        const bool earlier = lastProof_.has_value();
        lastProof_ = t;
        line = json::Value::Object();
        line.set("t", gocompat::FormatRFC3339(t));
        line.set("role", cfg_.Role);
        line.set("state", state_);
        std::string path, remote;
        double rtt = 0, p50 = 0, mn = 0, loss = 0, tx = 0, rx = 0;
        std::int64_t toDirect = 0, toRelay = 0;
        if (session_) {
            const auto pi = session_->Path();
            const auto r = session_->RTT();
            const std::int64_t txb = session_->TxBytes.load(), rxb = session_->RxBytes.load();
            // A new session counts from zero, so readings from the old one would give negative
            // differences. With the reset, the first line after a change covers all the new
            // session has counted so far.
            if (proofSession_ != session_.get()) {
                lastTx_ = lastRx_ = lastSent_ = lastAnswered_ = 0;
                proofSession_ = session_.get();
            }
            path = pi.Kind;
            remote = pi.Remote;
            toDirect = pi.Upgrades;
            toRelay = pi.Downgrades;
            rtt = r.LastMs;
            p50 = r.P50Ms;
            mn = r.MinMs;
            // Example: 100 sent and 100 answered at the last line, 125 and 120 now, gives 25 sent,
            // 20 answered and a loss of 20 %. An answer to an earlier ping can arrive in this
            // interval and make answered exceed sent; the lower bound of 0 covers that. With
            // nothing sent, the division is skipped and loss stays 0.
            if (r.Sent > lastSent_) {
                const double sent = double(r.Sent - lastSent_), got = double(r.Answered - lastAnswered_);
                loss = round2(std::max(0.0, (1 - got / sent) * 100));
            }
            // Megabits per second: 5,000,000 more bytes over 5 s is 8 * 5,000,000 / 5 / 1e6 = 8.
            // The very first line has no interval to divide by and reports 0.
            if (earlier && elapsed > 0) {
                tx = round2(8.0 * double(txb - lastTx_) / elapsed / 1e6);
                rx = round2(8.0 * double(rxb - lastRx_) / elapsed / 1e6);
            }
            lastTx_ = txb;
            lastRx_ = rxb;
            lastSent_ = r.Sent;
            lastAnswered_ = r.Answered;
        }
        line.setOmitEmpty("path", path);
        line.setOmitEmpty("remote", remote);
        if (agent_) {
            line.setOmitEmpty("server", agent_->Server().String());
            line.setOmitEmpty("public_address", agent_->Observed());
        }
        // A round-trip time of 0 means there is no measurement and is left out, whereas loss and
        // rates are written even when 0.
        if (rtt != 0) line.set("rtt_ms", json::Value::Float(rtt));
        if (p50 != 0) line.set("rtt_p50_ms", json::Value::Float(p50));
        if (mn != 0) line.set("rtt_min_ms", json::Value::Float(mn));
        line.set("ping_loss_pct", json::Value::Float(loss));
        line.set("tx_mbps", json::Value::Float(tx));
        line.set("rx_mbps", json::Value::Float(rx));
        line.set("to_direct", json::Value::Int(toDirect));
        line.set("to_relay", json::Value::Int(toRelay));
        appendJSONL(o_.proof, line);
    }
}

// Signs this device up under the lookup value of the secret. The secret itself isn't passed on;
// the tag made from it ties the public key to the role, which lets the other side check that the
// key comes from someone with the same pairing code. Gives up after 20 s.
Result<peer::EnrollResult> runner::enroll(std::uint8_t type, const noise::Keypair& kp, const Bytes& secret) {
    const std::string role = type == wire::TypeEnrollHost ? "host" : "client";
    const std::string key = common::hex(kp.Public);
    const std::string tag = common::hex(pairing::Tag(secret, role, kp.Public));
    const Config c = config();
    auto ctx = Context::WithTimeout(runCtx_ ? runCtx_ : Context::Background(), 20s);
    auto r = peer::Enroll(ctx, c.Servers, type, pairing::Lookup(secret), c.Name, key, tag);
    ctx->cancel();
    return r;
}

// Checks the config file every 30 s and, when its server list differs from the one at the start,
// stores the new list and cancels c. The attempt then returns without an error and run() starts
// the next one at once. The caller must cancel c before joining, or the join waits on.
std::thread runner::watchConfig(const ContextPtr& c) {
    return std::thread([this, c] {
        const auto start = servers();
        while (pairedSleepCtx(c, 30s)) {
            auto loaded = loadConfig(o_.config);
            // A config that can't be read, perhaps half-way through an edit, leaves the current
            // list in force until the next look.
            if (!loaded.ok()) continue;
            if (loaded.value.Servers != start) {
                {
                    std::lock_guard lock(mu_);
                    cfg_.Servers = loaded.value.Servers;
                }
                logf("server list changed in the config, reconnecting");
                c->cancel();
                return;
            }
        }
    });
}

// One host attempt: enroll, register the agent, then serve laptop sessions until something ends
// it. An empty result means the context was cancelled, by the caller or by the config watcher; an
// error makes run() pause and enroll afresh.
gocompat::Error runner::hostOnce(const ContextPtr& ctx, const noise::Keypair& kp, const Bytes& secret) {
    setState("signing_up", "registering the pairing code with the server");
    auto en = enroll(wire::TypeEnrollHost, kp, secret);
    if (!en.ok()) return en.err;
    Config c;
    {
        // The copy is taken under the same lock as the update, so the file saved and the agent
        // started below use the same token, and the save itself runs unlocked.
        std::lock_guard lock(mu_);
        cfg_.DeviceID = en.value.Enrolled.Device;
        cfg_.Token = en.value.Enrolled.Token;
        c = cfg_;
    }
    (void)c.save();

    peer::Config pc;
    pc.Servers = c.Servers;
    pc.Token = c.Token;
    pc.Static = kp;
    // Runs for each laptop the server announces. The key must be 32 bytes and its tag must check
    // out for the role "client"; a tag made for "host" doesn't pass. So the server's word alone
    // isn't enough to get a key accepted.
    pc.VerifyPeer = [secret](const wire::Peer& p) -> Result<Bytes> {
        auto key = common::fromHex(p.PeerKey);
        auto tag = common::fromHex(p.PeerTag);
        if (!key || !tag || key->size() != 32 || !pairing::Check(secret, "client", *key, *tag))
            return Error::New("laptop's key isn't signed with this pairing code; refused");
        return std::move(*key);
    };
    pc.SkipVPN = o_.noVPN;
    pc.UDPAuth = en.value.Enrolled.UDPAuth == 1;
    pc.Logf = o_.logf;
    auto made = peer::Agent::NewAgent(std::move(pc));
    if (!made.ok()) return made.err;
    auto a = made.value;
    set(a, nullptr);
    std::shared_ptr<tunnel::Tunnel> tun;
    // Holds references because the tunnel is made later and replaced with each session; whichever
    // is current at the end is closed, before the agent that carries it.
    struct cleanup {
        std::shared_ptr<peer::Agent>& a;
        std::shared_ptr<tunnel::Tunnel>& t;
        ~cleanup() {
            if (t) t->Close();
            a->Close();
        }
    } atEnd{a, tun};

    {
        auto w = Context::WithTimeout(ctx, 20s);
        auto err = a->WaitRegistered(w);
        w->cancel();
        if (err) return err;
    }
    setState("waiting_for_laptop", "online; no laptop connected yet");

    auto c2 = Context::WithCancel(ctx);
    auto queue = std::make_shared<sessionQueue>(4);
    // Ends the wait below at once when the context is cancelled, instead of at the next one-second
    // tick.
    const auto hook = c2->Done().onRaise([queue] { queue->wake(); });
    // The callback shares ownership of the queue, so it stays valid however long the agent keeps
    // it. A session the queue refuses has no other taker and is closed here.
    a->OnSession([queue](std::shared_ptr<peer::Session> s) {
        if (!queue->push(s)) s->Close();
    });
    std::thread watcher = watchConfig(c2);
    // Declared after the cleanup above and so destroyed before it: the watcher is stopped and
    // joined first, then the tunnel and the agent are closed. Cancelling comes before the join
    // because the watcher otherwise sleeps on.
    struct joiner {
        ContextPtr c;
        std::thread& t;
        std::uint64_t hook;
        ~joiner() {
            c->cancel();
            if (t.joinable()) t.join();
            c->Done().remove(hook);
        }
    } join{c2, watcher, hook};

    std::shared_ptr<peer::Session> current;
    auto next = std::chrono::steady_clock::now() + 1s;
    for (;;) {
        // Comes back with a session, or with none when the tick is due or the context has ended.
        auto s = queue->wait(next);
        if (c2->done()) return {};
        if (auto e = a->TakeError()) {
            // Only a rejected token ends the attempt, since enrolling again brings a new one.
            // Other errors are taken and dropped here.
            auto se = peer::AsServerError(*e);
            if (se && se->Code == "bad_token") return *e;
        }
        if (s) {
            // The newest session wins: the tunnel of the earlier one is closed before its
            // successor is opened.
            if (tun) tun->Close();
            tun.reset();
            auto t = tunnel::Tunnel::Host(tunnel::MakeSender(s), pairedForwards(), "127.0.0.1", "", 0,
                                             o_.targetOffset, o_.logf);
            if (!t.ok()) {
                logf("tunnel: " + t.err.text());
                continue;
            }
            tun = t.value;
            current = s;
            set(a, s);
            setState("connected", "laptop connected via " + s->Path().Kind);
            continue;
        }
        // A wake-up before the tick is due skips the check below; new sessions don't move the
        // tick.
        if (std::chrono::steady_clock::now() < next) continue;
        next = std::chrono::steady_clock::now() + 1s;
        if (current) {
            if (!current->Alive(30s) || current->Done().raised()) {
                setState("waiting_for_laptop", "the laptop went quiet");
                set(a, nullptr);
                current.reset();
            } else {
                setState("connected", "laptop connected via " + current->Path().Kind);
            }
        }
    }
}

// One client attempt: enroll, check the host's key, then connect again and again with the same
// token. A lost session or an offline host is handled inside the loop; a rejected token or ports
// that can't be opened return an error to run().
gocompat::Error runner::clientOnce(const ContextPtr& ctx, const noise::Keypair& kp, const Bytes& secret) {
    setState("pairing", "looking up the host's pairing code on the server");
    auto en = enroll(wire::TypeEnrollClient, kp, secret);
    if (!en.ok()) return en.err;
    const auto& e = en.value.Enrolled;
    auto macKey = common::fromHex(e.MacKey);
    auto macTag = common::fromHex(e.MacTag);
    // The tag must check out for the role "host" before anything is saved, so a key swapped on the
    // way or by the server is refused.
    if (!macKey || !macTag || macKey->size() != 32 || !pairing::Check(secret, "host", *macKey, *macTag))
        return Error::New("the server gave a host key that isn't signed with this pairing code; not trusting it");
    Config c;
    {
        std::lock_guard lock(mu_);
        cfg_.DeviceID = e.Device;
        cfg_.Token = e.Token;
        cfg_.MacID = e.MacID;
        cfg_.MacName = e.MacName;
        cfg_.MacKey = e.MacKey;
        c = cfg_;
    }
    (void)c.save();

    peer::Config pc;
    pc.Servers = c.Servers;
    pc.Token = c.Token;
    pc.Static = kp;
    // An offer without a key is accepted and gets the key checked at enrollment. A key that is
    // given must equal the enrolled text exactly, letter case included.
    pc.VerifyPeer = [enrolled = c.MacKey, key = *macKey](const wire::Peer& p) -> Result<Bytes> {
        if (!p.PeerKey.empty() && p.PeerKey != enrolled)
            return Error::New("the server offered a different host key mid-session; refused");
        return key;
    };
    pc.SkipVPN = o_.noVPN;
    pc.NoDirect = o_.noDirect;
    pc.UDPAuth = e.UDPAuth == 1;
    pc.Logf = o_.logf;
    auto made = peer::Agent::NewAgent(std::move(pc));
    if (!made.ok()) return made.err;
    auto a = made.value;
    set(a, nullptr);

    auto c2 = Context::WithCancel(ctx);
    std::thread watcher = watchConfig(c2);
    // Stops and joins the watcher before closing the agent, on every way out, including the early
    // returns in the loop.
    struct finish {
        ContextPtr c;
        std::thread& t;
        std::shared_ptr<peer::Agent> a;
        ~finish() {
            c->cancel();
            if (t.joinable()) t.join();
            a->Close();
        }
    } atEnd{c2, watcher, a};

    const std::string mac = c.MacName;
    while (!c2->done()) {
        setState("connecting", "asking the server for " + mac);
        auto w = Context::WithTimeout(c2, 20s);
        auto sess = a->Connect(w, c.MacID);
        w->cancel();
        if (!sess.ok()) {
            if (c2->done()) break;
            auto se = peer::AsServerError(sess.err);
            // Trying again with the same token would fail the same way, so this goes back to
            // run(), which enrolls anew. Other failures are retried here every 5 s.
            if (se && se->Code == "bad_token") return sess.err;
            if (se && se->Code == "mac_offline")
                setState("mac_offline", "the host isn't online right now; retrying");
            else
                setState("connecting", "no answer yet (" + sess.err.text() + "); retrying");
            if (!pairedSleepCtx(c2, 5s)) break;
            continue;
        }
        auto s = sess.value;
        auto t = tunnel::Tunnel::Client(tunnel::MakeSender(s), pairedForwards(), "", o_.listen, o_.offset, 0,
                                        o_.logf);
        if (!t.ok()) {
            // Nothing else owns the session yet at this point, so it is closed before leaving.
            s->Close();
            return Error::Wrap("listening for the stream: " + t.err.text() +
                                   " (is another copy running, or Korvel already on these ports?)",
                               t.err);
        }
        set(a, s);
        setState("connected", "connected to " + mac + " via " + s->Path().Kind);
        // Looks once a second until the host goes quiet, the session ends or the context is
        // cancelled; the repeated setState() picks up a change of path.
        while (!c2->done() && s->Alive(20s) && !s->Done().raised()) {
            if (!pairedSleepCtx(c2, 1s)) break;
            setState("connected", "connected to " + mac + " via " + s->Path().Kind);
        }
        // The tunnel goes first because it sends through the session. The agent stays open for the
        // next connect.
        t.value->Close();
        s->Close();
        set(a, nullptr);
        if (!c2->done()) setState("reconnecting", "the host stopped answering; reconnecting");
    }
    return {};
}

// Returns an error only when the config, key or secret can't be loaded at the start. After that,
// failures show up as states and are retried until ctx ends. Key, secret and role are fixed for
// the whole run; only the server list is read again.
gocompat::Error runner::run(const ContextPtr& ctx) {
    runCtx_ = ctx;
    auto loaded = loadConfig(o_.config);
    if (!loaded.ok()) return loaded.err;
    auto kp = loaded.value.keypair();
    if (!kp.ok()) return kp.err;
    auto secret = loaded.value.secret();
    if (!secret.ok()) return secret.err;
    {
        std::lock_guard lock(mu_);
        cfg_ = loaded.value;
    }
    // Must come before the ticker and the first setState(), since calling an empty std::function
    // throws.
    if (!o_.logf) o_.logf = prefixedLog(loaded.value.Role);
    const bool mac = loaded.value.Role == "host";

    auto tickCtx = Context::WithCancel(ctx);
    std::thread ticker([this, tickCtx] {
        do {
            writeStatus();
            writeProof(std::chrono::system_clock::now());
        } while (pairedSleepCtx(tickCtx, 1s));
    });
    std::function<void()> stopBench;
    if (mac && o_.bench) {
        // The speed test target is an extra: if it can't start, the tunnel still runs.
        auto b = bench::Serve("127.0.0.1", SpeedTestBasePort + o_.targetOffset);
        if (!b.ok())
            logf("speed test target not started (" + b.err.text() + "); speed tests won't work");
        else
            stopBench = b.value;
    }

    auto d = gocompat::Duration(5s);
    while (!ctx->done()) {
        // Picks up a server list edited between attempts; a config that can't be read keeps the
        // old list.
        if (auto re = loadConfig(o_.config); re.ok()) {
            std::lock_guard lock(mu_);
            cfg_.Servers = re.value.Servers;
        }
        if (servers().empty()) {
            setState("no_server", "no server address configured yet; checking the config every 30 s");
            pairedSleepCtx(ctx, 30s);
            continue;
        }
        auto err = mac ? hostOnce(ctx, kp.value, secret.value) : clientOnce(ctx, kp.value, secret.value);
        set(nullptr, nullptr);
        if (ctx->done()) break;
        // No error while ctx is still live means the watcher cancelled the attempt, so the new
        // servers are tried without a pause and the pause starts over at 5 s.
        if (!err) {
            d = 5s;
            continue;
        }
        auto se = peer::AsServerError(err);
        setState(se ? se->Code : "server_unreachable", err.text());
        if (!pairedSleepCtx(ctx, d)) break;
        // Pauses after successive errors are 5, 10, 20 and 40 s, then 60 s from there on, as 80 is
        // cut to 60.
        d = std::min<gocompat::Duration>(2 * d, 60s);
    }
    setState("stopped", "");
    // The ticker must be joined before the last writeStatus(), so that no older snapshot of its
    // own lands on top of "stopped".
    tickCtx->cancel();
    ticker.join();
    writeStatus();
    if (stopBench) stopBench();
    return {};
}

}  // namespace

gocompat::Error runPaired(const ContextPtr& ctx, runOpts opts) {
    runner r(std::move(opts));
    return r.run(ctx);
}

}  // namespace roamwise::agent
