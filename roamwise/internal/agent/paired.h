#pragma once
// Paired mode: a host and a laptop that share a pairing secret enrol with
// the rendezvous servers and find each other; the runner keeps one
// connection up, writes its status file every second and a proof line
// every 5 s.
#include <functional>
#include <string>
#include "roamwise/internal/gocompat/context.h"
#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::agent {

struct runOpts {
    std::string config;    // configuration path
    std::string status;    // status file; empty: none
    std::string proof;     // proof log; empty: none
    std::string listen = "127.0.0.1";
    int offset = 0;        // laptop listen offset
    bool bench = false;    // Host: start the speed-test target
    bool noDirect = false;  // laptop: relay only
    bool noVPN = true;     // leave VPN addresses out of the direct path
    std::function<void(const std::string&)> logf;
    // Host: added to every host port and to the speed-test target's port
    // (the self test's tests move everything off the well-known ports).
    int targetOffset = 0;
};

// Runs until ctx ends; an unusable configuration, key or secret is the error.
gocompat::Error runPaired(const gocompat::ContextPtr& ctx, runOpts opts);

// Base port of the speed-test target.
inline constexpr int SpeedTestBasePort = 48984;

}  // namespace roamwise::agent
