/*
 * Measures and reports how well the tunnel works. selftest brings up the ends it needs, follows
 * them through their status files, then sends a web request and a speed test through the tunnel
 * and lists the steps as checks. speedtest turns one bench run into a JSON object, and summarize
 * condenses files of such objects and of periodic status lines into one report. Files are read
 * leniently: an unreadable status file counts as having no state, and a line that does not parse
 * is skipped. Test agents run on threads of their own, so their contexts are cancelled before the
 * threads are joined.
 */
#include "roamwise/internal/agent/diag.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/Crypto.h"
#include "common/Files.h"
#include "roamwise/internal/agent/paired.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/gocompat/net.h"
#include "roamwise/internal/gocompat/time.h"
#include "roamwise/internal/pairing/pairing.h"
#include "roamwise/internal/server/server.h"

namespace roamwise::agent {

using namespace std::chrono_literals;
using gocompat::Context;
using gocompat::ContextPtr;
namespace fmt = gocompat::fmt;
namespace net = gocompat::net;

namespace {

std::string nowUTC() { return gocompat::FormatRFC3339(std::chrono::system_clock::now()); }

std::string printf1(const char* f, double a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, a);
    return buf;
}

// %v of a list of texts: "[a b]".
std::string listText(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? " " : "") + items[i];
    return s + "]";
}

// Gives null for a missing key and for a value that is not an object, so lookups can be made on
// whatever came from a file; the caller tests the pointer before going deeper.
const json::Value* member(const json::Value& v, std::string_view key) {
    return v.isObject() ? v.find(key) : nullptr;
}

// Missing and non-numeric values read as 0, so a caller cannot tell them from a measured 0.
double number(const json::Value* v) { return v && v->isNumber() ? v->asFloat() : 0; }

}  // namespace

json::Value selfResult::toJSON() const {
    auto v = json::Value::Object();
    v.set("mode", mode);
    v.set("t", t);
    v.set("ok", json::Value::Bool(ok));
    auto list = json::Value::Array();
    for (const auto& c : checks) {
        auto e = json::Value::Object();
        e.set("name", c.name);
        e.set("ok", json::Value::Bool(c.ok));
        e.set("detail", c.detail);
        list.push(std::move(e));
    }
    v.set("checks", std::move(list));
    // path and speed are set only when selftest got that far, and their keys are absent otherwise.
    if (path) v.set("path", *path);
    if (speed) v.set("speed", *speed);
    return v;
}

// Every kind of failure, from a missing file to a text that is no object, gives the same default
// value. That lets waitState poll a file that the agent has not written yet.
json::Value readStatus(const std::string& path) {
    auto text = common::readTextFile(path, 1 << 20);
    if (!text) return {};
    auto v = json::Parse(*text);
    if (!v.ok() || !v.value.isObject()) return {};
    return v.value;
}

// Reads the status file about four times a second until its state is one of wanted. The last
// reading is returned on failure too, so that selftest can show the state and detail it stopped
// at.
std::pair<json::Value, bool> waitState(const ContextPtr& ctx, const std::string& path, gocompat::Duration timeout,
                                       const std::vector<std::string>& wanted) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    json::Value last;
    for (;;) {
        last = readStatus(path);
        if (const auto* s = member(last, "state"); s && s->isString())
            if (std::find(wanted.begin(), wanted.end(), s->text()) != wanted.end()) return {last, true};
        // The file is read before the clock is checked, so a zero timeout still gives one look.
        // Waiting on the context instead of sleeping lets a cancel end the wait early.
        if (std::chrono::steady_clock::now() >= end || ctx->Done().waitFor(250ms)) return {last, false};
    }
}

// Nearest-rank percentile: a value from the list, not one between two. Four values with p 0.5 give
// ceil(2) - 1 = 1, the second smallest; ten with 0.95 give ceil(9.5) - 1 = 9, the largest. The
// list is taken by value because sorting would reorder the caller's.
double pctile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto i = std::int64_t(std::ceil(p * double(values.size()))) - 1;
    // Without the clamp, p = 0 would give index -1.
    i = std::clamp<std::int64_t>(i, 0, std::int64_t(values.size()) - 1);
    return values[std::size_t(i)];
}

// Builds one piece for each entry, for example "10->9.8 Mbps (1.5% loss)", joined by commas.
// Anything but an array gives empty text.
std::string videoSummary(const json::Value& video) {
    std::string out;
    if (!video.isArray()) return out;
    for (const auto& v : video.items()) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%.0f->%.1f Mbps (%.1f%% loss)", number(member(v, "target_mbps")),
                      number(member(v, "received_mbps")), number(member(v, "loss_pct")));
        out += (out.empty() ? "" : ", ") + std::string(buf);
    }
    return out;
}

// ---- speed test ----

json::Value speedtest(const std::string& listen, int offset, const std::string& rates, int bulkMB,
                      const std::string& statusPath, double seconds) {
    auto v = json::Value::Object();
    v.set("type", "speedtest");
    v.set("t", nowUTC());
    bench::RunOpts o;
    o.host = listen;
    // selftest passes the same offset here as to its laptop agent, so that both use the same
    // shifted ports.
    o.basePort = SpeedTestBasePort + offset;
    o.rates = rates;
    o.bulkMB = bulkMB;
    o.echoCount = 100;
    o.noOneWay = true;
    o.bulkLimit = 90s;
    o.videoSeconds = seconds;
    const auto r = bench::Run(o);
    // The status is read after the run, so agent_status describes the connection at the end of the
    // test.
    if (!statusPath.empty()) {
        const auto st = readStatus(statusPath);
        if (st.isObject()) {
            std::map<std::string, json::Value> m;
            for (const char* k : {"state", "server_in_use", "public_address", "session", "mac_name"})
                if (const auto* x = st.find(k)) {
                    auto any = json::AsAny(*x);
                    if (any.ok()) m[k] = any.value;
                }
            v.set("agent_status", json::Value::Map(m));
        }
    }
    bench::AppendJSON(v, r);
    return v;
}

// A run counts as failed only when it has errors and brought neither bulk throughput nor a video
// entry. With bulk 0 but one video entry it is a partial result and gives false; without an errors
// list it gives false as well.
bool speedFailed(const json::Value& r) {
    const auto* errors = member(r, "errors");
    const auto* video = member(r, "video");
    return errors && !errors->isEmpty() && number(member(r, "bulk_mbps")) == 0 && (!video || video->isEmpty());
}

// ---- self test ----

namespace {

// A GET of /serverinfo on 127.0.0.1:port: (status, bytes of the body read).
Result<std::pair<int, std::string>> getServerInfo(int port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/serverinfo";
    auto wrap = [&](const Error& e) { return Error::Wrap("Get " + fmt::Q(url) + ": " + e.text(), e); };
    auto c = net::DialTCP({net::IP::V4(127, 0, 0, 1), std::uint16_t(port)}, 15s);
    if (!c.ok()) return wrap(c.err);
    auto conn = c.value;
    // The timer closes the connection after 15 seconds, which makes a blocked Read return. It
    // holds a weak pointer so that it does not keep the connection alive once this function is
    // done. The dial has its own 15 seconds, so the two together can take about 30.
    std::weak_ptr<net::TCPConn> weak = conn;
    auto timer = common::Timer::after(common::systemScheduler(), 15s, [weak] {
        if (auto c = weak.lock()) c->Close();
    });
    // "Connection: close" asks the server to end the stream after the reply, so the loop below can
    // read to the end without looking at a length.
    const std::string req = "GET /serverinfo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUser-Agent: roamwise-agent\r\nConnection: close\r\n\r\n";
    if (auto err = conn->Write(common::view(req))) return wrap(err);
    std::string data;
    std::uint8_t buf[16384];
    for (;;) {
        auto n = conn->Read(buf);
        if (!n.ok()) {
            // An error after some data is treated as the end of the reply, and the checks below
            // decide whether enough arrived; without data it is the result.
            if (data.empty()) return wrap(n.err);
            break;
        }
        if (n.value == 0) break;
        data.append(reinterpret_cast<const char*>(buf), n.value);
        // Room for a body of 65536 bytes and 16384 more for the head; the body is cut to its own
        // limit further down.
        if (data.size() > 65536 + 16384) break;
    }
    conn->Close();
    const auto headEnd = data.find("\r\n\r\n");
    if (data.empty()) return wrap(Error::New("EOF"));
    if (data.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos)
        return wrap(Error::New("malformed HTTP response"));
    const auto sp = data.find(' ');
    const int status = std::atoi(data.c_str() + sp + 1);
    std::string body = data.substr(headEnd + 4);
    if (body.size() > 65536) body.resize(65536);
    return std::make_pair(status, body);
}

// The runner of a test agent on a thread of its own.
struct testAgent {
    std::thread t;
    ContextPtr ctx;
    ~testAgent() { stop(); }
    // Call stop() before a second start(): giving a new thread to a std::thread that is still
    // joinable terminates the program. The child context lets stop() end this agent alone, while
    // cancelling the parent ends it as well.
    void start(const ContextPtr& parent, runOpts o) {
        ctx = Context::WithCancel(parent);
        t = std::thread([c = ctx, o = std::move(o)] { (void)runPaired(c, o); });
    }
    void stop() {
        // Cancel comes first, as join waits until runPaired returns. A second call finds nothing
        // to join, so the explicit stops in selftest and the destructor go together.
        if (ctx) ctx->cancel();
        if (t.joinable()) t.join();
    }
};

std::function<void(const std::string&)> testLog(const std::string& prefix) {
    const auto v = common::environment("ROAMWISE_VERBOSE");
    // Without the variable, or with it empty, agent lines are dropped and do not mix with the
    // output of the test.
    if (!v || v->empty()) return [](const std::string&) {};
    return [prefix](const std::string& line) { logLine(prefix + line); };
}

}  // namespace

// Runs the checks in order and returns early when a step that later ones depend on fails. The
// local form starts its own server and host agent; the live form takes servers and secret from the
// installed host's configuration. From then on both are the same: a laptop agent connects, then a
// request and measurements go through its local ports.
selfResult selftest(const ContextPtr& parent, const selftestOpts& o) {
    selfResult r;
    r.mode = o.live ? "live" : "local";
    r.t = nowUTC();
    auto ctx = Context::WithCancel(parent);
    auto add = [&](std::string name, bool ok, std::string detail) {
        r.checks.push_back({std::move(name), ok, std::move(detail)});
        return ok;
    };
    auto errText = [](const Error& e) { return e ? e.text() : std::string(); };

    // The temporary folder.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    std::string tmpl = (dir / "roamwise-selftest-XXXXXX").string();
    // mkdtemp replaces the X letters in tmpl with a unique name and makes the folder for this user
    // alone.
    const char* made = ec ? nullptr : ::mkdtemp(tmpl.data());
    if (!add("temp folder", made != nullptr, made ? "" : (ec ? ec.message() : std::string(std::strerror(errno)))))
        return r;
    dir = made;
    // Declared before the server and the agents, because locals are destroyed in reverse order: on
    // an early return the laptop stops first, then the host agent, then the server goes, and the
    // folder is removed last, when neither agent needs its files any more.
    struct remover {
        fs::path d;
        ~remover() {
            std::error_code e;
            fs::remove_all(d, e);
        }
    } cleanup{dir};

    std::unique_ptr<server::Server> srv;
    testAgent mac, laptop;
    Bytes secret;
    std::vector<std::string> servers;

    if (!o.live) {
        server::Config sc;
        sc.TestPairing = true;
        sc.SessionCapBps = 50'000'000;
        // Port 0 lets the system choose a free port, so the real addresses are asked for after
        // Start.
        sc.UDPAddrs = {"127.0.0.1:0"};
        sc.Secret = common::crypto::randomBytes(32);
        auto slog = testLog("[server] ");
        sc.Logf = [slog](const std::string& line) { slog(line); };
        auto made = server::Server::New(sc);
        Error err = made.err;
        if (!err) {
            srv = std::move(made.value);
            err = srv->Start();
        }
        if (!add("test server", !err, errText(err))) return r;
        servers = srv->LocalAddrs();

        secret = pairing::NewSecret();
        auto host = newConfig((dir / "host.json").string(), "host", "self-test host", secret);
        err = host.err;
        if (!err) {
            host.value.Servers = servers;
            err = host.value.save();
        }
        if (!add("test host identity", !err, errText(err))) return r;

        runOpts mo;
        mo.config = (dir / "host.json").string();
        mo.status = (dir / "host-status.json").string();
        mo.bench = true;
        mo.noVPN = false;
        mo.targetOffset = o.targetOffset;
        mo.logf = testLog("[test mac] ");
        mac.start(ctx, mo);
        // The laptop is started only once the host reports that it waits, so a host that fails to
        // come up gets a check of its own.
        auto [st, ok] = waitState(ctx, mo.status, 15s, {"waiting_for_laptop"});
        if (!add("test host agent online", ok, "")) return r;
    } else {
        auto c = loadConfig(o.config);
        const bool ok = c.ok() && c.value.Role == "host";
        if (!add("host config", ok, o.config + " " + fmt::V(c.err))) return r;
        if (!add("server address", !c.value.Servers.empty(), listText(c.value.Servers))) return r;
        const auto st = readStatus(o.status);
        const auto* s = member(st, "state");
        const std::string state = s && s->isString() ? s->text() : "";
        // Spells a missing state as Go's %q does for nil, which keeps it apart from an empty one.
        const std::string q = s && s->isString() ? fmt::Q(state) : "%!q(<nil>)";
        if (!add("installed host agent is online", state == "waiting_for_laptop" || state == "connected",
                 "state " + q + " in " + o.status))
            return r;
        if (state == "connected" && !o.force) {
            add("no laptop connected", false,
                "a laptop is connected right now; the live test would kick it off (use -force)");
            return r;
        }
        auto sec = c.value.secret();
        secret = sec.value;
        servers = c.value.Servers;
    }

    // The laptop.
    {
        auto client = newConfig((dir / "client.json").string(), "client", "self-test laptop", secret);
        Error err = client.err;
        if (!err) {
            client.value.Servers = servers;
            err = client.value.save();
        }
        if (!add("test laptop identity", !err, errText(err))) return r;
    }
    runOpts lo;
    lo.config = (dir / "client.json").string();
    lo.status = (dir / "client-status.json").string();
    lo.listen = "127.0.0.1";
    lo.offset = o.listenOffset;
    lo.bench = false;
    lo.noDirect = o.relay;
    lo.noVPN = false;
    lo.logf = testLog("[test laptop] ");
    laptop.start(ctx, lo);
    auto [st, connected] = waitState(ctx, lo.status, 30s, {"connected"});
    if (!add("laptop connects to the host", connected,
             "last state " + fmt::V(member(st, "state")) + ": " + fmt::V(member(st, "detail"))))
        return r;
    if (const auto* sess = member(st, "session"))
        if (const auto* p = member(*sess, "path")) r.path = *p;

    // The request goes to the laptop agent's local port, so an answer has crossed the tunnel. The
    // port moves with the listen offset: 100 gives 48089.
    const auto info = getServerInfo(47989 + o.listenOffset);
    bool allOK = true;
    if (info.ok()) {
        const auto& [code, body] = info.value;
        const bool ok = code == 200 && (body.find("<root") != std::string::npos ||
                                        body.find("hostname") != std::string::npos);
        // A failure here is noted but does not end the test, so the speed test still shows whether
        // the tunnel carries data.
        allOK &= add("Korvel host answers /serverinfo through the tunnel", ok,
                     "HTTP " + std::to_string(code) + ", " + std::to_string(body.size()) + " bytes");
    } else {
        allOK = add("Korvel host answers /serverinfo through the tunnel", false,
                    info.err.text() + " (is the Korvel host running?)");
    }

    const auto speed = speedtest("127.0.0.1", o.listenOffset, "10,20", 8, lo.status, 2);
    r.speed = speed;
    const double bulk = number(member(speed, "bulk_mbps"));
    const auto* video = member(speed, "video");
    double firstVideo = 0;
    if (video && video->isArray() && !video->items().empty())
        firstVideo = number(member(video->items()[0], "received_mbps"));
    const double loss = number(member(speed, "echo_loss_pct"));
    std::vector<std::string> errors;
    if (const auto* e = member(speed, "errors"); e && e->isArray())
        for (const auto& x : e->items()) errors.push_back(x.text());
    // Needs data in both the bulk and the first video test and less than half the echoes lost;
    // errors are listed in the detail but do not fail the check by themselves.
    const bool speedOK = bulk > 0 && firstVideo > 0 && loss < 50;
    add("speed test through the tunnel", speedOK,
        printf1("bulk %.1f Mbps, video ", bulk) + videoSummary(video ? *video : json::Value()) +
            printf1(", echo p50 %.2f ms", number(member(speed, "echo_rtt_p50_ms"))) +
            printf1(", echo loss %.0f%%", loss) + ", errors " + listText(errors));
    r.ok = allOK && speedOK;
    // Both agents stop before the server they are connected to.
    laptop.stop();
    mac.stop();
    if (srv) srv->Close();
    return r;
}

// ---- summaries ----

namespace {

struct proofLine {
    std::string t, role, state, path, remote, server, publicAddress;
    double rttMs = 0, rttP50Ms = 0, rttMinMs = 0, pingLossPct = 0, txMbps = 0, rxMbps = 0;
    std::int64_t toDirect = 0, toRelay = 0;
};

// One field of a wrong type rejects the whole line, so summarize does not count half-read samples.
bool readProof(const std::string& line, proofLine& p) {
    auto doc = json::ParseObject(line, "main.proofLine");
    if (!doc.ok()) return false;
    json::Fields f(doc.value, "main.proofLine");
    f.read("t", p.t);
    f.read("role", p.role);
    f.read("state", p.state);
    f.read("path", p.path);
    f.read("remote", p.remote);
    f.read("server", p.server);
    f.read("public_address", p.publicAddress);
    f.read("rtt_ms", p.rttMs);
    f.read("rtt_p50_ms", p.rttP50Ms);
    f.read("rtt_min_ms", p.rttMinMs);
    f.read("ping_loss_pct", p.pingLossPct);
    f.read("tx_mbps", p.txMbps);
    f.read("rx_mbps", p.rxMbps);
    f.read("to_direct", p.toDirect);
    f.read("to_relay", p.toRelay);
    return !f.err();
}

// Lines of at most `limit` bytes; a longer one ends the reading.
template <class Fn>
void eachLine(std::istream& in, std::size_t limit, Fn&& fn) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > limit) return;
        // Removed after the length check, so the carriage return counts towards the limit.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        fn(line);
    }
}

}  // namespace

// Goes through the status lines once, keeping counts, sums and peaks, then works out shares and
// percentiles, and adds the speed tests if a second file is given. A status file that cannot be
// opened is an error; a speed file that cannot be opened just leaves that part out.
Result<json::Value> summarize(const std::string& proofPath, const std::string& speedPath) {
    std::ifstream in(proofPath);
    if (!in) return net::osError("open " + proofPath, errno);
    std::string from, to;
    std::optional<gocompat::UnixTime> fromT, toT;
    std::int64_t samples = 0, connected = 0, direct = 0, relay = 0, movesDirect = 0, movesRelay = 0;
    std::vector<double> rtts;
    double rttMin = 0, peakRx = 0, peakTx = 0, lossSum = 0;
    std::map<std::string, std::int64_t> publicIPs, states;
    std::optional<proofLine> prevConnected;
    eachLine(in, 65535, [&](const std::string& line) {
        proofLine p;
        if (!readProof(line, p)) return;
        auto t = gocompat::ParseRFC3339(p.t);
        if (!t.ok()) return;
        // First and last go by position in the file, not by time, so the lines are expected in the
        // order they were written.
        if (!fromT) {
            fromT = t.value;
            from = p.t;
        }
        toT = t.value;
        to = p.t;
        ++samples;
        ++states[p.state];
        if (!p.publicAddress.empty()) {
            // Counted by host without the port, so a new port on the same address is not a new
            // entry. An address that cannot be split is counted as it stands.
            auto hp = net::SplitHostPort(p.publicAddress);
            ++publicIPs[hp.ok() ? hp.value.host : p.publicAddress];
        }
        const bool isConnected = p.state == "connected" && !p.path.empty();
        if (!isConnected) {
            // Moves are counted between two connected samples in a row; after a break the next
            // connected sample only sets a new starting point.
            prevConnected.reset();
            return;
        }
        ++connected;
        if (p.path == "direct") ++direct;
        if (p.path == "relay") ++relay;
        if (p.rttMs > 0) {
            rtts.push_back(p.rttMs);
            if (rttMin == 0 || rttMin > p.rttMinMs) rttMin = p.rttMinMs;
        }
        peakRx = std::max(peakRx, p.rxMbps);
        peakTx = std::max(peakTx, p.txMbps);
        if (prevConnected) {
            // The counters are taken as running totals, so the difference is added: 2 then 5 adds
            // 3. If a counter went back, as from 5 to 1, the max gives 0 instead of a negative
            // count.
            movesDirect += std::max<std::int64_t>(0, p.toDirect - prevConnected->toDirect);
            movesRelay += std::max<std::int64_t>(0, p.toRelay - prevConnected->toRelay);
        }
        lossSum += p.pingLossPct;
        prevConnected = p;
    });

    // A file without usable lines leaves 0 hours; samples 5400 seconds apart give 1.5.
    double hours = 0;
    if (fromT && toT)
        hours = (double(toT->seconds - fromT->seconds) + double(toT->nanos - fromT->nanos) / 1e9) / 3600;
    // The test of b keeps a file without samples, or without connected ones, from dividing by
    // zero.
    auto pctOf = [](std::int64_t a, std::int64_t b) { return b > 0 ? 100.0 * double(a) / double(b) : 0.0; };

    auto v = json::Value::Object();
    v.set("from", from);
    v.set("to", to);
    v.set("hours", json::Value::Float(round2(hours)));
    v.set("samples", json::Value::Int(samples));
    v.set("connected_pct", json::Value::Float(round2(pctOf(connected, samples))));
    v.set("direct_pct_of_connected", json::Value::Float(round2(pctOf(direct, connected))));
    v.set("relay_pct_of_connected", json::Value::Float(round2(pctOf(relay, connected))));
    v.set("rtt_p50_ms", json::Value::Float(round2(pctile(rtts, 0.5))));
    v.set("rtt_p95_ms", json::Value::Float(round2(pctile(rtts, 0.95))));
    v.set("rtt_min_ms", json::Value::Float(round2(rttMin)));
    v.set("ping_loss_pct_avg", json::Value::Float(round2(connected > 0 ? lossSum / double(connected) : 0)));
    v.set("peak_rx_mbps_5s", json::Value::Float(round2(peakRx)));
    v.set("peak_tx_mbps_5s", json::Value::Float(round2(peakTx)));
    v.set("moves_to_direct", json::Value::Int(movesDirect));
    v.set("moves_to_relay", json::Value::Int(movesRelay));
    std::map<std::string, json::Value> ips, st;
    for (const auto& [k, n] : publicIPs) ips[k] = json::Value::Int(n);
    for (const auto& [k, n] : states) st[k] = json::Value::Int(n);
    v.set("public_ips", json::Value::Map(ips));
    v.set("states", json::Value::Map(st));

    auto tests = json::Value::Array();
    double best = 0;
    std::map<std::string, double> worst;
    if (!speedPath.empty()) {
        std::ifstream sp(speedPath);
        if (sp) eachLine(sp, 1 << 20, [&](const std::string& line) {
            auto doc = json::ParseObject(line, "main.speedResult");
            if (!doc.ok()) return;
            json::Fields f(doc.value, "main.speedResult");
            std::string type, t;
            double bulk = 0, p50 = 0, loss = 0;
            json::Value status, video;
            f.read("type", type);
            f.read("t", t);
            f.read("agent_status", status);
            f.read("bulk_mbps", bulk);
            f.read("echo_rtt_p50_ms", p50);
            f.read("echo_loss_pct", loss);
            f.read("video", video);
            // Other records in the same file and lines with a wrongly typed field are passed over.
            if (f.err() || type != "speedtest") return;
            // The route is agent_status, session, path, kind; a missing step leaves the text
            // empty, as for a test run without a status file.
            std::string path;
            if (const auto* s = member(status, "session"))
                if (const auto* p = member(*s, "path"))
                    if (const auto* k = member(*p, "kind"); k && k->isString()) path = k->text();
            std::map<std::string, json::Value> e;
            e["bulk_mbps"] = json::Value::Float(round2(bulk));
            e["echo_loss_pct"] = json::Value::Float(round2(loss));
            e["echo_rtt_p50_ms"] = json::Value::Float(round2(p50));
            e["path"] = json::Value::String(path);
            e["t"] = json::Value::String(t);
            e["video"] = video;
            tests.push(json::Value::Map(e));
            best = std::max(best, round2(bulk));
            if (video.isArray())
                for (const auto& x : video.items()) {
                    auto rate = json::Marshal(json::Value::Float(number(member(x, "target_mbps"))));
                    const std::string key = (rate.ok() ? rate.value : "0") + " Mbps";
                    const double l = round2(number(member(x, "loss_pct")));
                    auto it = worst.find(key);
                    // Keeps the highest loss for each rate. The test for end() enters a rate at
                    // first sight, so one without loss shows up as 0; losses of 0, 3.4 and 1.2
                    // leave 3.4.
                    if (it == worst.end() || it->second < l) worst[key] = l;
                }
        });
    }
    // The three speed keys are left out when there is nothing to tell, so a reader of the report
    // must not count on them.
    if (!tests.items().empty()) v.set("speed_tests", std::move(tests));
    if (best != 0) v.set("best_bulk_mbps", json::Value::Float(best));
    if (!worst.empty()) {
        std::map<std::string, json::Value> w;
        for (const auto& [k, l] : worst) w[k] = json::Value::Float(l);
        v.set("worst_video_loss_pct_by_rate", json::Value::Map(w));
    }
    return v;
}

}  // namespace roamwise::agent
