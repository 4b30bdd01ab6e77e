/*
 * Runs one side of a direct session from command-line flags, and holds the key generator and the
 * server probe. Flags, key files and the forward list are turned into a peer configuration; the
 * agent registers with the rendezvous server, and a tunnel is then laid over a session. The host
 * side takes sessions from a callback through a one-place slot and swaps tunnels in its main loop,
 * while the client side connects once and keeps that session until a signal. Both write a status
 * file about once a second. The probe stands apart and needs no key or registration: it sends a
 * placeholder request and times the first well-formed reply.
 */
#include "roamwise/internal/agent/direct.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cmath>
#include <fstream>
#include <istream>
#include <ostream>
#include <thread>

#include "roamwise/internal/gocompat/flag.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/gocompat/net.h"
#include "roamwise/internal/gocompat/strconv.h"
#include "roamwise/internal/gocompat/strings.h"
#include "roamwise/internal/peer/agent.h"
#include "roamwise/internal/token/token.h"
#include "roamwise/internal/wire/datagram.h"

namespace roamwise::agent {

using namespace std::chrono_literals;
using gocompat::Context;
namespace flag = gocompat::flag;
namespace net = gocompat::net;

// Splits at commas, then each item at colons. For "tcp:1:47984,udp:4:47998" the first comma is at
// index 11, so the first item is "tcp:1:47984" and gives {1, "tcp", 47984}; the scan goes on at
// index 12. One bad item fails the whole list. Empty text or a trailing comma yields an empty
// item, which has one part instead of three and is refused.
Result<std::vector<tunnel::Forward>> parseForwards(const std::string& text) {
    if (text == "gamestream") return gameStreamPreset();
    std::vector<tunnel::Forward> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto bad = [&] { return Error::New("bad forward " + gocompat::fmt::Q(item)); };
        std::vector<std::string> parts;
        std::size_t p = 0;
        for (;;) {
            const auto colon = item.find(':', p);
            parts.push_back(item.substr(p, colon == std::string::npos ? std::string::npos : colon - p));
            if (colon == std::string::npos) break;
            p = colon + 1;
        }
        if (parts.size() != 3 || (parts[0] != "tcp" && parts[0] != "udp")) return bad();
        auto ch = gocompat::strconv::ParseInt(parts[1], 10, 64);
        auto port = gocompat::strconv::ParseInt(parts[2], 10, 64);
        // The range check must come before the narrowing to uint8_t below: 256 would otherwise
        // wrap to 0.
        if (!ch.ok() || !port.ok() || ch.value < 1 || ch.value > 255) return bad();
        out.push_back({std::uint8_t(ch.value), parts[0], int(port.value)});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

int keygen(IO io) {
    auto kp = noise::GenerateKeypair();
    if (!kp.ok()) {
        logLine(kp.err.text());
        return 1;
    }
    // The JSON is put together by hand, which works because the values are hex text and a device
    // id. The private key is part of this output, so whoever captures it holds the secret.
    io.out << "{\"private\":\"" << common::hex(kp.value.Private) << "\",\"public\":\"" << common::hex(kp.value.Public)
           << "\",\"device_id\":\"" << token::DeviceID(kp.value.Public) << "\"}\n";
    io.out.flush();
    return 0;
}

namespace {

// Writes the direct-mode status of a session (compact, sorted keys).
void writeDirectStatus(const std::string& path, const std::shared_ptr<peer::Session>& s) {
    // The host calls this on its timer even before the first session has come, so a null session
    // is a normal case and leaves the file untouched.
    if (path.empty() || !s) return;
    std::map<std::string, json::Value> m;
    m["path"] = peer::ToJSON(s->Path());
    m["rejected"] = json::Value::Int(s->Rejected.load());
    m["rx_bytes"] = json::Value::Int(s->RxBytes.load());
    m["tx_bytes"] = json::Value::Int(s->TxBytes.load());
    // The map gives the sorted key order. If marshalling fails, the previous status file stays as
    // it was.
    auto text = json::Marshal(json::Value::Map(m));
    if (text.ok()) writeReplacing(path, text.value, 0644);
}

// A fatal failure: the text with the date and time, status 1.
int fatal(const std::string& text) {
    logLine(text);
    return 1;
}

}  // namespace

// Returns the process status: 0 after a signal ends a running session loop, 3 when the server
// refuses the registration or the connection, 1 for other failures, and the flag package's own
// status when parsing stops. Settings are checked before the agent is made, so a bad key or
// forward list fails without network traffic.
int directMain(const std::string& program, const std::vector<std::string>& args, IO io) {
    flag::FlagSet fs(program, io.err);
    auto role = fs.String("role", "", "host (the Linux computer) or client (laptop)");
    auto server = fs.String("server", "", "rendezvous host:port");
    auto tokenFile = fs.String("token-file", "", "file whose first line is this device's token");
    auto keyFile = fs.String("key-file", "", "file whose first line is this device's private key (64 hex digits)");
    auto peerKey = fs.String("peer-key", "", "the other device's public key, hex (pinned at pairing)");
    auto mac = fs.String("mac", "", "client: the host's device id");
    auto forwards = fs.String("forwards", "gamestream", "\"gamestream\" or a list like tcp:1:47984,udp:4:47998");
    auto target = fs.String("target", "127.0.0.1", "host: where the real streaming host listens");
    auto listen = fs.String("listen", "127.0.0.1", "client: where to listen");
    auto status = fs.String("status", "", "write the session path here as JSON every second");
    auto noDirect = fs.Bool("no-direct", false, "skip hole punching (testing)");
    auto allowVPN = fs.Bool("allow-vpn", false, "let the direct path use Tailscale and other VPN addresses");
    auto udpAuth = fs.Bool("udp-auth", false, "sign UDP packets instead of sending the token (the server must take them)");
    // The flag variables are pointers that hold their defaults until Parse has run, so they are
    // read only after this line.
    if (auto err = fs.Parse(args)) return flag::ExitStatus(err);
    auto logf = prefixedLog(*role);

    Bytes key;
    {
        std::ifstream in(*keyFile);
        // errno is read right after the failed open, before another call can overwrite it.
        if (!in) return fatal(net::osError("open " + *keyFile, errno).text());
        auto k = readKey(in);
        if (!k.ok()) return fatal(k.err.text());
        key = k.value;
    }
    auto kp = noise::KeypairFromPrivate(key);
    if (!kp.ok()) return fatal(kp.err.text());
    std::string tok;
    {
        std::ifstream in(*tokenFile);
        if (!in) return fatal(net::osError("open " + *tokenFile, errno).text());
        std::string line;
        std::getline(in, line);
        tok = std::string(gocompat::TrimSpace(line));
    }
    auto pk = common::fromHex(*peerKey);
    if (!pk) return fatal("-peer-key: not a hex key");
    auto fw = parseForwards(*forwards);
    if (!fw.ok()) return fatal(fw.err.text());

    peer::Config pc;
    pc.Server = *server;
    pc.Token = tok;
    pc.Static = kp.value;
    pc.PeerStatic = *pk;
    pc.NoDirect = *noDirect;
    // The flag and the field have opposite senses: without -allow-vpn, VPN addresses are skipped.
    pc.SkipVPN = !*allowVPN;
    pc.UDPAuth = *udpAuth;
    pc.Logf = logf;
    auto made = peer::Agent::NewAgent(std::move(pc));
    if (!made.ok()) return fatal(made.err.text());
    auto a = made.value;

    SignalScope signals;
    const auto& ctx = signals.ctx();
    {
        // The timeout hangs off the signal context, so an interrupt ends the wait early as well.
        // The same pattern guards Connect on the client side, with 15 s.
        auto w = Context::WithTimeout(ctx, 10s);
        auto err = a->WaitRegistered(w);
        w->cancel();
        if (err) {
            // A refusal is the server's own answer and gets status 3, so a calling script can tell
            // it from a timeout or network failure, which give 1.
            if (auto se = peer::AsServerError(err)) {
                logf("refused: " + se->Code + " (" + se->Message + ")");
                return 3;
            }
            return fatal(err.text());
        }
    }
    logf("online, public address " + a->Observed());

    if (*role == "host") {
        std::mutex mu;
        std::condition_variable cv;
        std::shared_ptr<peer::Session> pending;
        // The callback only parks the session and wakes the loop; building the tunnel is left to
        // the loop. It holds references to locals of this block, so it has to be unset before they
        // go out of scope.
        a->OnSession([&](std::shared_ptr<peer::Session> s) {
            std::lock_guard lock(mu);
            if (pending) {
                s->Close();  // the queue holds one
                return;
            }
            pending = std::move(s);
            cv.notify_all();
        });
        const auto hook = ctx->Done().onRaise([&] {
            // Taking the lock before notifying closes a gap: the loop may have just found ctx not
            // done and not yet be asleep, and a notify in that gap would be lost. The loop would
            // then notice the signal only at its next tick, up to 1 s later.
            std::lock_guard lock(mu);
            cv.notify_all();
        });
        std::shared_ptr<tunnel::Tunnel> tun;
        std::shared_ptr<peer::Session> current;
        auto next = std::chrono::steady_clock::now() + 1s;
        for (;;) {
            std::shared_ptr<peer::Session> s;
            {
                std::unique_lock lock(mu);
                // Wakes for a new session, a signal or the status tick. The session is moved out
                // under the lock and handled after it is released, so closing and opening tunnels
                // does not hold up the callback.
                cv.wait_until(lock, next, [&] { return pending || ctx->done(); });
                s = std::move(pending);
                pending.reset();
            }
            if (ctx->done()) break;
            if (s) {
                // The old tunnel is closed before the new one is made, so the newest session
                // replaces the one before it and two tunnels do not run side by side.
                if (tun) tun->Close();
                tun.reset();
                auto t = tunnel::Tunnel::Host(tunnel::MakeSender(s), fw.value, *target, "", 0, 0, logf);
                if (!t.ok()) {
                    logf("tunnel: " + t.err.text());
                    continue;
                }
                tun = t.value;
                current = s;
                // The tick is not lost by skipping the status write here: next is unchanged, so
                // once it has passed the following wait returns at once and the status is written
                // then.
                continue;
            }
            if (std::chrono::steady_clock::now() >= next) {
                // Counted from now and not from the old deadline, so a slow pass does not cause a
                // burst of catch-up writes.
                next = std::chrono::steady_clock::now() + 1s;
                writeDirectStatus(*status, current);
            }
        }
        // The hook and the session callback refer to mu, cv and pending, so both are detached
        // first. The tunnel is then closed before the agent whose session it uses.
        ctx->Done().remove(hook);
        a->OnSession(nullptr);
        if (tun) tun->Close();
        a->Close();
        return 0;
    }
    if (*role == "client") {
        auto w = Context::WithTimeout(ctx, 15s);
        auto sess = a->Connect(w, *mac);
        w->cancel();
        if (!sess.ok()) {
            if (auto se = peer::AsServerError(sess.err)) {
                logf("refused: " + se->Code + " (" + se->Message + ")");
                return 3;
            }
            return fatal(sess.err.text());
        }
        auto t = tunnel::Tunnel::Client(tunnel::MakeSender(sess.value), fw.value, "", *listen, 0, 0, logf);
        if (!t.ok()) return fatal(t.err.text());
        logf("ready: point the stream window at " + *listen);
        // The body runs before the first wait, so the status file appears at once instead of after
        // a second. The wait doubles as the timer: it ends the loop as soon as the context is
        // done.
        do {
            writeDirectStatus(*status, sess.value);
        } while (!ctx->Done().waitFor(1s));
        t.value->Close();
        a->Close();
        return 0;
    }
    return fatal("-role must be host or client");
}

// ---- probe ----

json::Value ToJSON(const probeResult& r) {
    auto v = json::Value::Object();
    v.set("server", r.server);
    v.set("answered", json::Value::Bool(r.answered));
    // A time of 0 stands for "not measured", so the key is left out instead of reporting an
    // instant reply.
    if (r.rttMs != 0) v.set("rtt_ms", json::Value::Float(r.rttMs));
    v.setOmitEmpty("note", r.note);
    return v;
}

// Asks the servers one after another and gives one result for each, in the order given. A silent
// server costs four attempts of 1.5 s, so about 6 s; three silent ones take about 18 s. If
// resolving fails, there is a single result instead, with the names joined by commas and the error
// as its note.
std::vector<probeResult> probe(const std::vector<std::string>& servers) {
    std::vector<probeResult> out;
    auto addrs = peer::ResolveServers(servers);
    if (!addrs.ok()) {
        std::string all;
        for (const auto& s : servers) all += (all.empty() ? "" : ",") + s;
        out.push_back({all, false, 0, addrs.err.text()});
        return out;
    }
    wire::Register reg;
    // The token is a placeholder, not a credential. An error record counts as an answer just as
    // well, since the question is only whether UDP gets there and back.
    reg.Token = "probe";
    auto req = wire::encodeJSON(wire::TypeRegister, reg, wire::MagicRendezvous);
    for (std::size_t i = 0; i < servers.size() && i < addrs.value.size(); ++i) {
        probeResult r{servers[i], false, 0, ""};
        const auto& to = addrs.value[i];
        // Each server gets a fresh socket on a free port, so a late reply from the previous one
        // cannot turn up here. A failure to open it goes into the note and the next server is
        // still tried.
        auto c = net::UDPConn::Listen({net::IP::V4(0, 0, 0, 0), 0});
        if (!c.ok()) {
            r.note = c.err.text();
            out.push_back(r);
            continue;
        }
        std::uint8_t buf[wire::MaxDatagram];
        for (int attempt = 0; attempt < 4 && !r.answered; ++attempt) {
            const auto sent = std::chrono::steady_clock::now();
            (void)c.value->WriteTo(req.value, to);
            // The deadline is fixed once per attempt. Datagrams skipped in the loop below do not
            // extend it, so stray traffic cannot keep an attempt going past 1.5 s.
            c.value->SetReadDeadline(sent + 1500ms);
            for (;;) {
                net::AddrPort from;
                auto n = c.value->ReadFrom(buf, from);
                if (!n.ok()) break;
                // The length test comes first, so the four magic bytes are compared only when they
                // were received and at least one byte follows them. A datagram from another
                // address, or without the magic, is passed over and the reading goes on.
                if (!(from == to) || n.value <= 4 ||
                    std::string_view(reinterpret_cast<const char*>(buf), 4) != wire::MagicRendezvous)
                    continue;
                r.answered = true;
                const auto rtt = std::chrono::steady_clock::now() - sent;
                r.rttMs = round2(std::chrono::duration<double, std::milli>(rtt).count());
                break;
            }
        }
        if (!r.answered) r.note = "no answer: this network may block UDP to that port";
        c.value->Close();
        out.push_back(r);
    }
    return out;
}

}  // namespace roamwise::agent
