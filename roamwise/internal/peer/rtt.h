#pragma once
// Pings between the two agents of a session and what they measure: the
// ping and pong payloads carried in data packets, the figures a session
// keeps (under its own lock) and the RTT report made from them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "common/Bytes.h"
#include "common/Clock.h"
#include "roamwise/internal/gocompat/duration.h"
#include "roamwise/internal/gocompat/json.h"

namespace roamwise::peer {

using gocompat::Duration;

inline constexpr std::uint8_t PingByte = 0xF1;
inline constexpr std::uint8_t PongByte = 0xF2;
inline constexpr std::size_t PingPayloadSize = 9;
// Round trips kept for the percentiles.
inline constexpr std::size_t RTTWindow = 120;
// Pongs whose round trip is negative or longer than this are ignored.
inline constexpr Duration MaxPongRTT = std::chrono::seconds(60);
// A session pings at most this often.
inline constexpr Duration PingInterval = std::chrono::seconds(1);

// 0xF1 followed by the sender's clock as Unix nanoseconds, big-endian.
common::Bytes pingPayload(common::WallTime now);
// The answer to a ping: 0xF2 followed by the ping's 8 bytes unchanged.
// Nothing unless `ping` is a 9-byte payload beginning 0xF1.
std::optional<common::Bytes> pongPayload(common::ByteView ping);
// The round trip a pong measures against `now`; nothing for a payload
// that is not a 9-byte pong, or a time from the future or more than 60 s
// old.
std::optional<Duration> pongRTT(common::ByteView pong, common::WallTime now);

// The report of a session's pings (also written as JSON by the agent).
struct RTT {
    double LastMs = 0;      // "last_ms"
    double MinMs = 0;       // "min_ms"
    double P50Ms = 0;       // "p50_ms"
    double P95Ms = 0;       // "p95_ms"
    std::int64_t Sent = 0;      // "pings_sent"
    std::int64_t Answered = 0;  // "pings_answered"
    double SilenceMs = 0;   // "ms_since_last_answer"
};
gocompat::json::Value ToJSON(const RTT& r);

// Milliseconds with two decimals: nanoseconds / 10000, rounded half away
// from zero, / 100.
double toMs(Duration d);

// The ping figures of a session. Not locked itself: the session keeps it
// under its lock, copies it under the lock and reports from the copy.
struct rttStats {
    std::int64_t sent = 0;  // pings handed to the session successfully
    std::int64_t got = 0;   // pongs accepted
    Duration last{0};       // latest accepted round trip
    Duration min{0};        // smallest round trip (0 until the first pong)
    std::deque<Duration> window;             // latest round trips, oldest first
    std::optional<common::SteadyTime> lastPong;

    // Records an accepted pong (see pongRTT) received at `now`.
    void record(Duration rtt, common::SteadyTime now);
    // The report: percentiles by nearest rank over the sorted window (0
    // when it is empty), silence since the latest pong (0 before one).
    RTT report(common::SteadyTime now) const;
};

// Whether the other side has been heard from within `limit`: since the
// latest pong, or before the first one since the session became
// established.
bool alive(const std::optional<common::SteadyTime>& lastPong, common::SteadyTime established,
           common::SteadyTime now, Duration limit);

}  // namespace roamwise::peer
