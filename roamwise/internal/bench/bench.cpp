/*
 * Measures a connection from the client side with Run, against a target that Serve starts on the
 * other side. The target has one thread each for accepting TCP, echoing UDP and taking video
 * requests; connections and video bursts get threads of their own, and the function Serve returns
 * stops them all. Run goes through echo, each video rate, bulk and request phases one at a time,
 * so they don't load the link together. A phase that fails adds a line to Errors and the next
 * still runs. One-way times compare the two machines' wall clocks and are only as good as their
 * agreement.
 */
#include "roamwise/internal/bench/bench.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/Crypto.h"
#include "common/Scheduler.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/gocompat/net.h"
#include "roamwise/internal/gocompat/strconv.h"
#include "roamwise/internal/gocompat/strings.h"

namespace roamwise::bench {

namespace json = gocompat::json;
namespace net = gocompat::net;
using namespace std::chrono_literals;
using gocompat::Error;
using SteadyClock = std::chrono::steady_clock;

// Bytes before `from` are left alone for a header. The pattern is indexed from the start of the
// buffer, so a payload byte depends only on its position, whatever the header's length.
void fill(common::Bytes& buf, std::size_t from) {
    for (std::size_t i = from; i < buf.size(); ++i) buf[i] = std::uint8_t(Fill[i % Fill.size()]);
}

json::Value ToJSON(const VideoResult& v) {
    auto o = json::Value::Object();
    o.set("target_mbps", json::Value::Float(v.TargetMbps));
    o.set("received_mbps", json::Value::Float(v.ReceivedMbps));
    o.set("loss_pct", json::Value::Float(v.LossPct));
    o.set("one_way_p50_ms", json::Value::Float(v.OneWayP50Ms));
    o.set("one_way_p99_ms", json::Value::Float(v.OneWayP99Ms));
    o.set("packets_sent", json::Value::Uint(v.PacketsSent));
    o.set("packets_received", json::Value::Int(v.PacketsReceived));
    return o;
}

// Adds to an object the caller already has. An empty video list is written as null, while errors
// is left out altogether when there are none.
void AppendJSON(json::Value& into, const Result& r) {
    into.set("echo_rtt_p50_ms", json::Value::Float(r.EchoP50Ms));
    into.set("echo_rtt_p95_ms", json::Value::Float(r.EchoP95Ms));
    into.set("echo_rtt_p99_ms", json::Value::Float(r.EchoP99Ms));
    into.set("echo_loss_pct", json::Value::Float(r.EchoLossPct));
    if (r.Video.empty()) {
        into.set("video", json::Value::Null());
    } else {
        auto list = json::Value::Array();
        for (const auto& v : r.Video) list.push(ToJSON(v));
        into.set("video", std::move(list));
    }
    into.set("bulk_mb", json::Value::Int(r.BulkMB));
    into.set("bulk_mbps", json::Value::Float(r.BulkMbps));
    into.set("request_rtt_ms", json::Value::Float(r.RequestRTTMs));
    if (!r.Errors.empty()) into.set("errors", json::Value::Strings(r.Errors));
}

// Nearest-rank percentile, on a copy because it sorts. With 250 values and p = 95, the rank is
// ceil(237.5) = 238, so index 237 is returned. The clamp covers p = 0, which would give index -1.
double pct(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto i = std::int64_t(std::ceil(p / 100 * double(values.size()))) - 1;
    i = std::clamp<std::int64_t>(i, 0, std::int64_t(values.size()) - 1);
    return values[std::size_t(i)];
}

namespace {

// Wall-clock time, because the stamps travel between machines and a steady clock has no common
// starting point.
std::int64_t unixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Splits on any whitespace, so the newline ending a command disappears: "GET 5" with its newline
// gives two fields.
std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    std::istringstream in{std::string(s)};
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Lines from a TCP connection through a 4096-byte buffer.
class lineReader {
public:
    // Only a reference is kept, so the connection must outlive the reader.
    explicit lineReader(net::TCPConn& c) : c_(c) {}
    // The next line with its "\n"; an error at the end of input or failure.
    gocompat::Result<std::string> line() {
        for (;;) {
            const auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                // Bytes after the newline stay in the buffer for the next call, so lines that
                // arrive together in one read aren't lost.
                std::string out = buf_.substr(0, nl + 1);
                buf_.erase(0, nl + 1);
                return out;
            }
            // The limit is tested before each read, so an endless line stops at no more than 1 MiB
            // plus one 4096-byte chunk.
            if (buf_.size() > (1u << 20)) return Error::New("line too long");
            std::uint8_t chunk[4096];
            auto n = c_.Read(chunk);
            if (!n.ok()) return n.err;
            // A read of zero bytes is the end of the stream. A last line without its newline is
            // dropped.
            if (n.value == 0) return Error::New("EOF");
            buf_.append(reinterpret_cast<const char*>(chunk), n.value);
        }
    }

private:
    net::TCPConn& c_;
    std::string buf_;
};

// The target is shared: every thread holds a reference, so it lives until the last has finished.
// The mutex guards conns and workers, and stopping is set under it.
struct target : std::enable_shared_from_this<target> {
    std::unique_ptr<net::UDPConn> video, echo;
    std::unique_ptr<net::TCPListener> tcp;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    // Open connections are listed so that stop can close them, which wakes a thread blocked in a
    // read or write.
    std::set<std::shared_ptr<net::TCPConn>> conns;
    std::vector<std::thread> workers;  // connection and burst tasks
    std::thread acceptT, echoT, videoT;

    void spawn(std::function<void()> fn) {
        std::lock_guard lock(mu);
        // Checked under the lock that stop holds when it sets the flag, so no thread can be added
        // after stop has taken the list to join.
        if (stopping) return;
        workers.emplace_back(std::move(fn));
    }

    // The first line chooses the service: GET with a byte count sends that many bytes, and RR
    // returns each further line as it came. Anything else just closes the connection.
    void serveConn(const std::shared_ptr<net::TCPConn>& c) {
        lineReader r(*c);
        auto first = r.line();
        if (first.ok()) {
            auto f = fields(first.value);
            if (f.size() == 2 && f[0] == "GET") {
                auto n = gocompat::strconv::ParseInt(f[1], 10, 64);
                // An unreadable count becomes 0, and like a negative one it sends nothing.
                std::int64_t left = n.ok() ? n.value : 0;
                common::Bytes chunk(65536);
                fill(chunk);
                while (left > 0 && !stopping) {
                    // The last part is cut to what is left: a request for 100000 bytes goes out as
                    // 65536 and then 34464.
                    const std::size_t part = std::size_t(std::min<std::int64_t>(left, 65536));
                    if (c->Write(common::ByteView(chunk.data(), part))) break;
                    left -= std::int64_t(part);
                }
            } else if (f.size() == 1 && f[0] == "RR") {
                for (;;) {
                    // This has to be the reader that took the RR line, since it may already hold
                    // the start of the client's next line.
                    auto l = r.line();
                    if (!l.ok() || c->Write(common::view(l.value))) break;
                }
            }
        }
        c->Close();
        std::lock_guard lock(mu);
        conns.erase(c);
    }

    void acceptLoop() {
        for (;;) {
            auto c = tcp->Accept();
            if (!c.ok()) return;
            {
                std::lock_guard lock(mu);
                // Under the lock there are two outcomes: either stop finds the connection in conns
                // and closes it, or this loop sees the flag and closes it itself.
                if (stopping) {
                    c.value->Close();
                    return;
                }
                conns.insert(c.value);
            }
            auto self = shared_from_this();
            // If stop comes in before this call, spawn does nothing, but the connection is already
            // in conns and stop has closed it.
            spawn([self, c = c.value] { self->serveConn(c); });
        }
    }

    void echoLoop() {
        std::uint8_t buf[2048];
        for (;;) {
            net::AddrPort from;
            auto n = echo->ReadFrom(buf, from);
            if (!n.ok()) {
                // Only closing the socket ends the loop. Other read errors are passed over so that
                // a single one doesn't end the echo service.
                if (n.err.Is(net::ErrClosed)) return;
                continue;
            }
            (void)echo->WriteTo(common::ByteView(buf, n.value), from);
        }
    }

    // Each datagram starts with the sequence number at byte 0, the send time at 8 and the burst's
    // identifier at 16, all big-endian; the pattern begins at VideoHeader. The size must be at
    // least VideoHeader, which videoLoop checks.
    void burst(double rate, double seconds, std::size_t size, std::uint64_t id, net::AddrPort to) {
        common::Bytes dg(size);
        fill(dg, VideoHeader);
        common::storeBE64(dg.data() + 16, id);
        const auto start = SteadyClock::now();
        const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
        std::uint64_t seq = 0;
        const auto sendUntil = [&](double elapsed) {
            // Packets due since the start, not per wake-up, so a late sleep is made up at the next
            // one. The factor 0.125 turns bits into bytes: 10,000,000 bit/s with 1350-byte packets
            // over 0.5 s gives 462.
            const auto due = std::uint64_t(std::floor(0.125 * rate / double(size) * elapsed));
            while (seq < due && !stopping) {
                common::storeBE64(dg.data(), seq++);
                common::storeBE64(dg.data() + 8, std::uint64_t(unixNanos()));
                (void)video->WriteTo(dg, to);
            }
        };
        while (!stopping && SteadyClock::now() < end) {
            sendUntil(std::chrono::duration<double>(SteadyClock::now() - start).count());
            std::this_thread::sleep_for(500us);
        }
        // A sleep that overran the end still owes what its time was due.
        sendUntil(seconds);
        // The highest sequence number marks the end of the burst. It goes out five times, 20 ms
        // apart, because any single datagram may be lost.
        common::storeBE64(dg.data(), ~std::uint64_t(0));
        for (int i = 0; i < 5 && !stopping; ++i) {
            (void)video->WriteTo(common::ByteView(dg.data(), VideoHeader), to);
            if (i < 4) std::this_thread::sleep_for(20ms);
        }
    }

    void videoLoop() {
        std::map<std::uint64_t, SteadyClock::time_point> started;
        std::uint8_t buf[2048];
        for (;;) {
            net::AddrPort from;
            auto n = video->ReadFrom(buf, from);
            if (!n.ok()) {
                if (n.err.Is(net::ErrClosed)) return;
                continue;
            }
            auto f = fields(std::string_view(reinterpret_cast<const char*>(buf), n.value));
            // A request is START, bits per second, seconds, packet size and identifier. Anything
            // with another shape is ignored without an answer.
            if (f.size() != 5 || f[0] != "START") continue;
            // An unreadable number counts as 0, and a rate or duration of 0 makes a burst of end
            // markers only.
            auto num = [](const std::string& s) {
                auto v = gocompat::strconv::ParseFloat(s);
                return v.ok() ? v.value : 0.0;
            };
            const double rate = num(f[1]), secs = num(f[2]);
            auto sz = gocompat::strconv::ParseInt(f[3], 10, 64);
            auto id = gocompat::strconv::ParseUint(f[4], 10, 64);
            const std::int64_t size = sz.ok() ? sz.value : 0;
            const std::uint64_t ident = id.ok() ? id.value : 0;
            const auto now = SteadyClock::now();
            // Identifiers are remembered for 600 s, so a START the client repeats doesn't begin a
            // second burst, and older ones are dropped to keep the map from growing.
            for (auto it = started.begin(); it != started.end();)
                it = now - it->second > 600s ? started.erase(it) : std::next(it);
            // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8
            // of UDP header.
            if (size < std::int64_t(VideoHeader) || size > 65507 || started.count(ident)) continue;
            started[ident] = now;
            auto self = shared_from_this();
            spawn([self, rate, secs, size, ident, from] { self->burst(rate, secs, std::size_t(size), ident, from); });
        }
    }

    void stop() {
        {
            std::lock_guard lock(mu);
            // The exchange lets only the first call through; a later one returns at once, even if
            // the first is still joining.
            if (stopping.exchange(true)) return;
            for (auto& c : conns) c->Close();
        }
        // Closing the sockets makes the three loops return. They are joined before the workers
        // because they are the ones that start new workers.
        tcp->Close();
        echo->Close();
        video->Close();
        if (acceptT.joinable()) acceptT.join();
        if (echoT.joinable()) echoT.join();
        if (videoT.joinable()) videoT.join();
        std::vector<std::thread> ws;
        {
            std::lock_guard lock(mu);
            // The threads are moved out and joined without the lock, since a finishing serveConn
            // needs it to remove its connection and would otherwise block forever.
            ws.swap(workers);
        }
        for (auto& t : ws) t.join();
    }
};

gocompat::Result<net::AddrPort> addr(const std::string& host, int port) {
    return net::ResolveAddr(net::JoinHostPort(host, std::to_string(port)), true);
}

}  // namespace

// All three sockets are bound before any thread starts, so a port already in use returns an error
// with nothing left running. After success the threads keep the target alive, so the caller has to
// call the returned function to end it; dropping it doesn't.
gocompat::Result<std::function<void()>> Serve(const std::string& host, int basePort) {
    auto t = std::make_shared<target>();
    auto va = addr(host, basePort + VideoPortDelta);
    if (!va.ok()) return va.err;
    auto v = net::UDPConn::Listen(va.value);
    if (!v.ok()) return v.err;
    t->video = std::move(v.value);
    t->video->SetWriteBuffer(8 << 20);
    auto ea = addr(host, basePort + EchoPortDelta);
    if (!ea.ok()) return ea.err;
    auto e = net::UDPConn::Listen(ea.value);
    if (!e.ok()) return e.err;
    t->echo = std::move(e.value);
    auto ta = addr(host, basePort);
    if (!ta.ok()) return ta.err;
    auto l = net::TCPListener::Listen(ta.value);
    if (!l.ok()) return l.err;
    t->tcp = std::move(l.value);
    t->acceptT = std::thread([t] { t->acceptLoop(); });
    t->echoT = std::thread([t] { t->echoLoop(); });
    t->videoT = std::thread([t] { t->videoLoop(); });
    return std::function<void()>([t] { t->stop(); });
}

// ---- client ----

namespace {

void echoPhase(const RunOpts& o, Result& r) {
    auto a = addr(o.host, o.basePort + EchoPortDelta);
    if (!a.ok()) {
        r.Errors.push_back("echo: " + a.err.text());
        return;
    }
    auto c = net::UDPConn::Dial(a.value);
    if (!c.ok()) {
        r.Errors.push_back("echo: " + c.err.text());
        return;
    }
    auto& conn = *c.value;
    const int count = o.echoCount > 0 ? o.echoCount : 250;
    std::vector<double> rtts;
    // While this thread runs, it alone touches rtts. The percentiles are computed after the join,
    // so no lock is needed.
    std::thread receiver([&] {
        std::set<std::uint32_t> seen;
        std::uint8_t buf[128];
        for (;;) {
            // The deadline is renewed for each read, so the receiver ends once nothing has arrived
            // for 2 s.
            conn.SetReadDeadline(SteadyClock::now() + 2s);
            auto n = conn.Read(buf);
            if (!n.ok()) return;
            // A reply needs at least the 4-byte sequence number and the 8-byte send time. The time
            // comes back in the echo, so no table of sent probes is kept.
            if (n.value < 12) continue;
            const std::uint32_t seq = common::loadBE32(buf);
            // A duplicated reply counts once; otherwise the loss could come out negative.
            if (!seen.insert(seq).second) continue;
            const auto sent = std::int64_t(common::loadBE64(buf + 4));
            rtts.push_back(double(unixNanos() - sent) / 1e6);
        }
    });
    common::Bytes probe(EchoSize);
    fill(probe);
    for (int i = 0; i < count; ++i) {
        common::storeBE32(probe.data(), std::uint32_t(i));
        common::storeBE64(probe.data() + 4, std::uint64_t(unixNanos()));
        (void)conn.Write(probe);
        std::this_thread::sleep_for(20ms);
    }
    receiver.join();
    conn.Close();
    r.EchoP50Ms = pct(rtts, 50);
    r.EchoP95Ms = pct(rtts, 95);
    r.EchoP99Ms = pct(rtts, 99);
    // With 250 probes and 245 replies the loss is 2 percent.
    r.EchoLossPct = 100.0 * double(count - std::int64_t(rtts.size())) / double(count);
}

gocompat::Result<VideoResult> videoRate(const RunOpts& o, double mbps) {
    auto a = addr(o.host, o.basePort + VideoPortDelta);
    if (!a.ok()) return a.err;
    auto c = net::UDPConn::Dial(a.value);
    if (!c.ok()) return c.err;
    auto& conn = *c.value;
    conn.SetReadBuffer(8 << 20);
    const auto rnd = common::crypto::randomBytes(8);
    const std::uint64_t id = common::loadBE64(rnd.data()) >> 1;
    constexpr int size = 1350;
    char start[160];
    // The target expects bits per second, so the rate in Mbit/s is multiplied by 1e6. The text is
    // kept because a retry must send the same identifier.
    std::snprintf(start, sizeof start, "START %.6f %.6f %d %llu", mbps * 1e6, o.videoSeconds, size,
                  static_cast<unsigned long long>(id));
    (void)conn.Write(common::view(std::string_view(start)));
    int starts = 1;
    std::set<std::uint64_t> seen;
    std::int64_t bytes = 0;
    std::vector<double> oneWay;
    std::optional<SteadyClock::time_point> first, last;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        conn.SetReadDeadline(SteadyClock::now() + 1500ms);
        auto n = conn.Read(buf);
        if (!n.ok()) {
            // After 1.5 s of silence there are two cases. If packets had been arriving, the burst
            // is over and its end markers were lost. If none came, the START itself may be lost
            // and is sent again, three times in all.
            if (!n.err.Is(net::ErrTimeout)) break;
            if (first) break;
            if (starts >= 3) break;
            (void)conn.Write(common::view(std::string_view(start)));
            ++starts;
            continue;
        }
        // The length test comes first so that the header can be read. Packets with another
        // identifier belong to a different burst and would spoil the counts.
        if (n.value < VideoHeader || common::loadBE64(buf.data() + 16) != id) continue;
        const std::uint64_t seq = common::loadBE64(buf.data());
        if (seq == ~std::uint64_t(0)) break;
        const auto now = SteadyClock::now();
        if (!first) first = now;
        last = now;
        // A duplicate adds neither bytes nor a delay sample, though it does move the time of the
        // last arrival.
        if (seen.insert(seq).second) {
            bytes += std::int64_t(n.value);
            oneWay.push_back(double(unixNanos() - std::int64_t(common::loadBE64(buf.data() + 8))) / 1e6);
        }
    }
    conn.Close();
    if (!first) return Error::New("no packets");
    // A single packet has no duration, so 1 ms is the least, which avoids dividing by zero.
    const double dur = std::max(std::chrono::duration<double>(*last - *first).count(), 0.001);
    VideoResult v;
    v.TargetMbps = mbps;
    v.ReceivedMbps = 8.0 * double(bytes) / dur / 1e6;
    // The target doesn't report its count, so it is worked out with the formula burst uses: 2 s at
    // 20 Mbit/s is 5,000,000 bytes, or 3703 packets of 1350.
    v.PacketsSent = std::uint64_t(std::floor(o.videoSeconds * mbps * 1e6 * 0.125 / size));
    v.PacketsReceived = std::int64_t(seen.size());
    if (v.PacketsSent > 0)
        v.LossPct = std::max(0.0, (1 - double(v.PacketsReceived) / double(v.PacketsSent)) * 100);
    // A difference between the two clocks goes straight into these delays, so the caller can leave
    // them out.
    if (!o.noOneWay) {
        v.OneWayP50Ms = pct(oneWay, 50);
        v.OneWayP99Ms = pct(oneWay, 99);
    }
    return v;
}

// Closes the connection when the deadline passes.
common::Timer deadline(const std::shared_ptr<net::TCPConn>& c, gocompat::Duration d) {
    // A weak reference, so a pending timer doesn't keep a finished connection alive. Closing makes
    // a blocked read fail, which is how a phase gets out of a stalled transfer.
    std::weak_ptr<net::TCPConn> w = c;
    return common::Timer::after(common::systemScheduler(), std::chrono::duration_cast<common::Duration>(d), [w] {
        if (auto c = w.lock()) c->Close();
    });
}

void bulkPhase(const RunOpts& o, Result& r) {
    // Timing starts before the address lookup and the connect, so the bulk rate includes the
    // connection setup.
    const auto start = SteadyClock::now();
    auto a = addr(o.host, o.basePort);
    if (!a.ok()) {
        r.Errors.push_back("bulk: " + a.err.text());
        return;
    }
    auto c = net::DialTCP(a.value, 5s);
    if (!c.ok()) {
        r.Errors.push_back("bulk: " + c.err.text());
        return;
    }
    auto conn = c.value;
    auto timer = deadline(conn, o.bulkLimit.count() > 0 ? o.bulkLimit : gocompat::Duration(120s));
    // Sizes count 1048576 bytes per MB, so 10 asks for 10485760 bytes, while the rate below uses
    // 1e6 bits per Mbit.
    const std::int64_t want = std::int64_t(o.bulkMB) * 1048576;
    Error err = conn->Write(common::view("GET " + std::to_string(want) + "\n"));
    std::int64_t got = 0;
    std::vector<std::uint8_t> buf(65536);
    while (!err) {
        auto n = conn->Read(buf);
        if (!n.ok()) {
            err = n.err;
            break;
        }
        // The target closes after its last byte, so the end of the stream is the normal finish. A
        // transfer cut short also ends here and is caught by comparing the count.
        if (n.value == 0) break;
        got += std::int64_t(n.value);
    }
    conn->Close();
    if (err || got != want) {
        r.Errors.push_back("bulk: got " + std::to_string(got) + " bytes, " + gocompat::fmt::V(err));
        return;
    }
    r.BulkMB = o.bulkMB;
    r.BulkMbps = 8.0 * double(got) / std::chrono::duration<double>(SteadyClock::now() - start).count() / 1e6;
}

void rrPhase(const RunOpts& o, Result& r) {
    auto a = addr(o.host, o.basePort);
    if (!a.ok()) {
        r.Errors.push_back("rr: " + a.err.text());
        return;
    }
    auto c = net::DialTCP(a.value, 5s);
    if (!c.ok()) {
        r.Errors.push_back("rr: " + c.err.text());
        return;
    }
    auto conn = c.value;
    auto timer = deadline(conn, 30s);
    // With its newline the line is 1024 bytes. Each round waits for the whole line to return
    // before the next is sent, so the rounds never overlap.
    const std::string line = std::string(1023, 'x') + "\n";
    lineReader reader(*conn);
    std::int64_t totalUs = 0;
    Error err = conn->Write(common::view("RR\n"));
    int rounds = 0;
    for (; rounds < 20 && !err; ++rounds) {
        const auto t0 = SteadyClock::now();
        if ((err = conn->Write(common::view(line)))) break;
        auto got = reader.line();
        if (!got.ok()) {
            err = got.err;
            break;
        }
        if (got.value != line) break;
        totalUs += std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - t0).count();
    }
    conn->Close();
    // Any break above leaves the counter below 20, so an average is reported only when all rounds
    // succeeded.
    if (rounds < 20) {
        r.Errors.push_back("rr: " + gocompat::fmt::V(err));
        return;
    }
    // The sum is in microseconds: 40000 over 20 rounds gives 2 ms.
    r.RequestRTTMs = double(totalUs) / 20 / 1000;
}

}  // namespace

Result Run(const RunOpts& o) {
    Result r;
    echoPhase(o, r);
    std::string_view rest = o.rates;
    for (;;) {
        const auto comma = rest.find(',');
        // When no comma is left, substr takes the whole rest. Items that aren't numbers are passed
        // over without an error, so "10, 20,x" measures 10 and 20.
        const auto item = gocompat::TrimSpace(rest.substr(0, comma));
        auto rate = gocompat::strconv::ParseFloat(item);
        if (rate.ok()) {
            auto v = videoRate(o, rate.value);
            if (v.ok())
                r.Video.push_back(v.value);
            else
                r.Errors.push_back("video " + gocompat::fmt::V(rate.value) + ": " + v.err.text());
        }
        // The test for the last item comes after its measurement, so the final rate is measured
        // too.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (o.bulkMB > 0) bulkPhase(o, r);
    rrPhase(o, r);
    return r;
}

}  // namespace roamwise::bench
