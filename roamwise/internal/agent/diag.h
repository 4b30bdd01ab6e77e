#pragma once
// Diagnostics of the remote-access path: the self test, the speed test
// through the local tunnel, and the summary of a proof log.
#include <string>
#include <vector>
#include "roamwise/internal/agent/config.h"
#include "roamwise/internal/bench/bench.h"
#include "roamwise/internal/gocompat/context.h"

namespace roamwise::agent {

struct check {
    std::string name;
    bool ok = false;
    std::string detail;
};

struct selfResult {
    std::string mode;  // "local" or "live"
    std::string t;
    bool ok = false;
    std::vector<check> checks;
    std::optional<json::Value> path;
    std::optional<json::Value> speed;
    json::Value toJSON() const;
};

struct selftestOpts {
    std::string config, status;
    bool live = false, relay = false, force = false;
    // Test hooks: the host's GameStream port offset that the laptop's
    // tunnel listens at (10000), and the base port of the speed-test
    // target (48984) that both sides use.
    int listenOffset = 10000;
    int targetOffset = 0;
};
selfResult selftest(const gocompat::ContextPtr& ctx, const selftestOpts& o);

// The speed test from the laptop side; gives the speedResult record.
json::Value speedtest(const std::string& listen, int offset, const std::string& rates, int bulkMB,
                      const std::string& statusPath, double seconds);
// True when the record measured nothing (errors, no bulk rate, no video).
bool speedFailed(const json::Value& result);

// Reads the status file every 250 ms until its "state" is one of `wanted`.
std::pair<json::Value, bool> waitState(const gocompat::ContextPtr& ctx, const std::string& path,
                                       gocompat::Duration timeout, const std::vector<std::string>& wanted);
// The status file as a JSON object, or null.
json::Value readStatus(const std::string& path);

Result<json::Value> summarize(const std::string& proof, const std::string& speedtests);
double pctile(std::vector<double> values, double p);
std::string videoSummary(const json::Value& video);

}  // namespace roamwise::agent
