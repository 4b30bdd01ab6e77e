#pragma once
// The host's side of the two files it shares with the remote-access agent in
// the agent folder: "config.json" (written here, read by the agent) and
// "status.json" (written by the agent, read here). Their formats are the
// agent's own (roamwise/internal/agent); these records hold the part the
// host writes or reads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"

namespace tolvane {

// Internet date-times (RFC 3339).
namespace DateCoding {
using Date = std::chrono::system_clock::time_point;
// With fractional seconds: zone Z or a signed offset with a colon.
std::optional<Date> fractional(std::string_view text);
// Without fractional seconds.
std::optional<Date> plain(std::string_view text);
// The fractional form, else the plain form.
std::optional<Date> date(const std::optional<std::string>& text);
// UTC, whole seconds, zone Z.
std::string format(Date date);
}  // namespace DateCoding

struct RoamwiseAgentConfig {
    struct Peer {
        std::string device_id;
        std::string public_key;
        std::optional<std::string> name;
        bool operator==(const Peer&) const = default;
    };
    std::string mode = "account";
    std::string role = "host";
    std::string name;
    std::vector<std::string> servers;
    std::string api;
    std::optional<std::string> ticket;
    std::vector<Peer> peers;
    bool allow_vpn = false;

    bool operator==(const RoamwiseAgentConfig&) const = default;
    // Pretty-printed JSON with keys in sorted order.
    std::string encoded() const;
};

struct RoamwiseAgentStatus {
    struct ErrorInfo {
        std::string code;
        std::string message;
        bool operator==(const ErrorInfo&) const = default;
    };
    struct Session {
        std::string peer;
        std::optional<std::string> peer_name;
        std::string path;
        std::string remote;
        double rtt_ms = 0;
        std::optional<double> rtt_last_ms;
        double rx_kbps = 0;
        double tx_kbps = 0;
        std::string since;
        std::optional<std::int64_t> rekeys;
        std::optional<std::map<std::string, std::int64_t>> loopback_udp;
        bool operator==(const Session&) const = default;
    };
    std::int64_t v = 0;
    std::string updated;
    std::optional<std::int64_t> pid;
    std::string role;
    std::string state;
    std::string detail;
    std::optional<ErrorInfo> error;
    std::string device_id;
    std::optional<std::string> server;
    std::optional<std::string> public_address;
    std::string path;
    std::optional<std::string> peer;
    std::optional<double> rtt_ms;
    std::vector<Session> sessions;

    bool operator==(const RoamwiseAgentStatus&) const = default;

    std::optional<DateCoding::Date> updatedAt() const { return DateCoding::date(updated); }

    // Nothing when the bytes break the format's rules.
    static std::optional<RoamwiseAgentStatus> decode(std::string_view bytes);
    // The status file read and decoded; nothing when missing or unreadable.
    static std::optional<RoamwiseAgentStatus> read(const std::filesystem::path& file);
    // The other direction (optional keys left out when absent).
    std::string encoded() const;
};

}  // namespace tolvane
