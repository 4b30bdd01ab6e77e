/*
 * Builds and reads the ping and pong payloads that measure a session's round trips, and turns the
 * results into a report. A ping carries its sender's own wall clock and the pong returns those
 * bytes, so the two machines' clocks need not agree. An accepted round trip goes from pongRTT into
 * rttStats::record, and report later computes the figures. Silence is measured on the steady
 * clock.
 */
#include "roamwise/internal/peer/rtt.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "roamwise/internal/gocompat/time.h"

namespace roamwise::peer {

namespace {

std::int64_t unixNanos(common::WallTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

common::Bytes pingPayload(common::WallTime now) {
    common::ByteWriter w(PingPayloadSize);
    w.u8(PingByte).be64(std::uint64_t(unixNanos(now)));
    return w.take();
}

std::optional<common::Bytes> pongPayload(common::ByteView ping) {
    if (ping.size() != PingPayloadSize || ping[0] != PingByte) return std::nullopt;
    common::Bytes pong(ping.begin(), ping.end());
    pong[0] = PongByte;
    return pong;
}

std::optional<Duration> pongRTT(common::ByteView pong, common::WallTime now) {
    if (pong.size() != PingPayloadSize || pong[0] != PongByte) return std::nullopt;
    // The time sits after the type byte. A send time later than now comes out negative below and
    // is refused.
    const std::uint64_t sent = common::loadBE64(pong.data() + 1);
    // Wrapping subtraction: any 8 bytes give a defined result.
    const auto rtt = std::int64_t(std::uint64_t(unixNanos(now)) - sent);
    if (rtt < 0 || Duration(rtt) > MaxPongRTT) return std::nullopt;
    return Duration(rtt);
}

gocompat::json::Value ToJSON(const RTT& r) {
    using gocompat::json::Value;
    Value o = Value::Object();
    o.set("last_ms", Value::Float(r.LastMs));
    o.set("min_ms", Value::Float(r.MinMs));
    o.set("p50_ms", Value::Float(r.P50Ms));
    o.set("p95_ms", Value::Float(r.P95Ms));
    o.set("pings_sent", Value::Int(r.Sent));
    o.set("pings_answered", Value::Int(r.Answered));
    o.set("ms_since_last_answer", Value::Float(r.SilenceMs));
    return o;
}

// 12345678 ns becomes 1234.5678, rounds to 1235 and gives 12.35 ms.
double toMs(Duration d) { return std::round(double(d.count()) / 1e4) / 100; }

void rttStats::record(Duration rtt, common::SteadyTime now) {
    ++got;
    last = rtt;
    lastPong = now;
    if (min.count() == 0 || rtt < min) min = rtt;
    window.push_back(rtt);
    while (window.size() > RTTWindow) window.pop_front();
}

RTT rttStats::report(common::SteadyTime now) const {
    std::vector<Duration> sorted(window.begin(), window.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    Duration p50{0}, p95{0};
    if (n > 0) {
        // Nearest rank: entry ceil(q n) - 1, at most n - 1.
        p50 = sorted[std::min((n + 1) / 2 - 1, n - 1)];
        // Integer form of ceil(0.95 n): adding 99 before dividing by 100 rounds up. With n = 4 it
        // is 479 / 100 = 4, so index 3; with n = 120 it is 11499 / 100 = 114, so index 113.
        p95 = sorted[std::min((95 * n + 99) / 100 - 1, n - 1)];
    }
    RTT r;
    r.LastMs = toMs(last);
    r.MinMs = toMs(min);
    r.P50Ms = toMs(p50);
    r.P95Ms = toMs(p95);
    r.Sent = sent;
    r.Answered = got;
    r.SilenceMs = lastPong ? toMs(std::chrono::duration_cast<Duration>(now - *lastPong)) : 0;
    return r;
}

bool alive(const std::optional<common::SteadyTime>& lastPong, common::SteadyTime established, common::SteadyTime now,
           Duration limit) {
    const common::SteadyTime reference = lastPong ? *lastPong : established;
    // Strict: silence of exactly `limit` already counts as dead.
    return now - reference < limit;
}

}  // namespace roamwise::peer
