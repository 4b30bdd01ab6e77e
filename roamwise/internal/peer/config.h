#pragma once
// The settings of an Agent and the refusals of the rendezvous service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "roamwise/internal/gocompat/duration.h"
#include "roamwise/internal/gocompat/errors.h"
#include "roamwise/internal/gocompat/net.h"
#include "roamwise/internal/noise/keypair.h"
#include "roamwise/internal/wire/records.h"

namespace roamwise::peer {

using common::ByteView;
using common::Bytes;
using gocompat::Duration;
using gocompat::Error;
using gocompat::Result;
namespace net = gocompat::net;

// A refusal of the rendezvous service; its text is "code: message".
struct ServerError {
    std::string Code;
    std::string Message;

    std::string text() const { return Code + ": " + Message; }
    // An error with that text which AsServerError recognises.
    Error err() const;
};
// The refusal an error carries (also through wrapping), if any.
std::optional<ServerError> AsServerError(const Error& err);

// A log sink: one finished line (the agent's lines begin "roamwise: ").
using LogFunc = std::function<void(const std::string&)>;
// The process's standard log: standard error with the local date and time
// in front ("2026/01/02 03:04:05 ").
void StdLog(const std::string& line);

// The settings of an Agent. A zero value takes the default shown.
struct Config {
    std::string Server;                 // first in the server list when set
    std::vector<std::string> Servers;   // further servers, "host:port" each
    std::string Token;                  // the device token
    noise::Keypair Static;              // the device's static key pair
    Bytes PeerStatic;                   // the other side's static key, when fixed beforehand
    // When set, decides the other side's static key for each introduction;
    // an error refuses the session.
    std::function<Result<Bytes>(const wire::Peer&)> VerifyPeer;
    std::string ListenAddr;             // default ":0"
    bool IPv4Only = false;
    Duration DirectTimeout{0};          // default 500 ms
    bool NoDirect = false;
    bool SkipVPN = false;
    Duration RekeyAfter{0};             // default 1 h
    std::uint64_t RekeyAfterPackets = 0;  // default 2^32
    int MaxSessions = 0;                // default 8
    // Asked before a "bad_token" refusal is acted upon.
    std::function<Error(const ServerError&)> ConfirmRefusal;
    Duration RefusalRecheck{0};         // default 10 s
    bool UDPAuth = false;
    Duration ClockOffset{0};
    LogFunc Logf;                       // default StdLog

    // Time and timers of the agent and its sessions (default: the real ones).
    common::Clock* Clock = nullptr;
    common::Scheduler* Scheduler = nullptr;
    // The network interfaces the local candidates come from (default: the
    // system's).
    std::function<std::vector<net::Interface>()> Interfaces;
};

inline constexpr Duration DefaultDirectTimeout = std::chrono::milliseconds(500);
inline constexpr Duration DefaultRekeyAfter = std::chrono::hours(1);
inline constexpr std::uint64_t DefaultRekeyAfterPackets = std::uint64_t(1) << 32;
inline constexpr int DefaultMaxSessions = 8;
inline constexpr Duration DefaultRefusalRecheck = std::chrono::seconds(10);

}  // namespace roamwise::peer
