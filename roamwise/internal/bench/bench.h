#pragma once
// The speed test of a remote-access path: a target on the host (TCP bulk and
// request/response, UDP video bursts and echo, all on 127.0.0.1 around one
// base port) and a client on the laptop that measures through the tunnel.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "common/Bytes.h"
#include "roamwise/internal/gocompat/duration.h"
#include "roamwise/internal/gocompat/errors.h"
#include "roamwise/internal/gocompat/json.h"

namespace roamwise::bench {

// Payload filler; byte i of a buffer is Fill[i % 23].
inline constexpr std::string_view Fill = "KORVEL-CANARY-PLAINTEXT";
inline constexpr int VideoPortDelta = 14;
inline constexpr int EchoPortDelta = 15;
inline constexpr std::size_t VideoHeader = 24;
inline constexpr std::size_t EchoSize = 64;

void fill(common::Bytes& buf, std::size_t from = 0);

struct VideoResult {
    double TargetMbps = 0;    // "target_mbps"
    double ReceivedMbps = 0;  // "received_mbps"
    double LossPct = 0;       // "loss_pct"
    double OneWayP50Ms = 0;   // "one_way_p50_ms"
    double OneWayP99Ms = 0;   // "one_way_p99_ms"
    std::uint64_t PacketsSent = 0;      // "packets_sent"
    std::int64_t PacketsReceived = 0;   // "packets_received"
};

struct Result {
    double EchoP50Ms = 0, EchoP95Ms = 0, EchoP99Ms = 0;  // "echo_rtt_p50_ms" ...
    double EchoLossPct = 0;                             // "echo_loss_pct"
    std::vector<VideoResult> Video;                     // "video", null when none
    std::int64_t BulkMB = 0;                            // "bulk_mb"
    double BulkMbps = 0;                                // "bulk_mbps"
    double RequestRTTMs = 0;                            // "request_rtt_ms"
    std::vector<std::string> Errors;                    // "errors", left out when empty
};

gocompat::json::Value ToJSON(const VideoResult& v);
// The members of a Result, appended to `into` in their order.
void AppendJSON(gocompat::json::Value& into, const Result& r);

// Percentile by nearest rank: index ceil(p / 100 x n) - 1, clamped; 0 for none.
double pct(std::vector<double> values, double p);

// Starts the target; the function stops it.
gocompat::Result<std::function<void()>> Serve(const std::string& host, int basePort);

struct RunOpts {
    std::string host;
    int basePort = 0;
    std::string rates;        // Mbit/s, comma-separated
    int bulkMB = 0;           // <= 0: no bulk phase
    int echoCount = 0;        // 0: 250
    bool noOneWay = false;    // one-way delays are not comparable
    gocompat::Duration bulkLimit{0};  // 0: 120 s
    double videoSeconds = 0;
};
Result Run(const RunOpts& o);

}  // namespace roamwise::bench
