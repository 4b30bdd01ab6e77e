#pragma once
// Using the agent without a configuration file: the flag-only mode for
// transport tests, "keygen", and the "probe" of the rendezvous servers.
#include <string>
#include <vector>
#include "roamwise/internal/agent/cli.h"
#include "roamwise/internal/agent/config.h"

namespace roamwise::agent {

// "gamestream" or items like "tcp:1:47984"; "bad forward %q" otherwise.
Result<std::vector<tunnel::Forward>> parseForwards(const std::string& text);

// The flag-only mode; gives the exit status (0, 1, 2 or 3).
int directMain(const std::string& program, const std::vector<std::string>& args, IO io);

// Prints {"private","public","device_id"} on one line.
int keygen(IO io);

struct probeResult {
    std::string server;
    bool answered = false;
    double rttMs = 0;   // left out when 0
    std::string note;   // left out when empty
};
json::Value ToJSON(const probeResult& r);
// Asks each server once per try (up to 4 tries, 1.5 s each).
std::vector<probeResult> probe(const std::vector<std::string>& servers);

}  // namespace roamwise::agent
