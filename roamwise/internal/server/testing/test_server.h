#pragma once
// An in-process server on 127.0.0.1 (port 0) driven by a manual clock and
// scheduler, with its log lines kept, and helpers that enrol raw agents.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/Scheduler.h"
#include "roamwise/internal/server/server.h"
#include "roamwise/internal/server/testing/raw_agent.h"

namespace roamwise::server::testing {

// 2026-01-01T00:00:00Z
inline constexpr std::int64_t StartUnix = 1767225600;

class TestServer {
public:
    // Test pairing on (without a ticket key), one shared socket on
    // 127.0.0.1:0 (or separate rendezvous and relay sockets) and a fixed
    // secret unless `cfg` gives one.
    explicit TestServer(Config cfg = {}, bool shared = true);
    ~TestServer();

    // (Re)starts the server with the same config and clock.
    gocompat::Error start();
    void stop();

    Server& server() { return *server_; }
    Addr addr(std::size_t socket = 0) const;
    std::int64_t nowMs() const;
    std::vector<std::string> logLines();
    bool logged(const std::string& line);

    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    Config cfg;

    // Enrols `agent` with the pairing code `lookup` (host or laptop) and
    // keeps its device and token; false when refused.
    bool enrol(RawAgent& agent, bool asMac, const std::string& lookup, const std::string& keyHex,
               const std::string& name = "device");

private:
    std::unique_ptr<Server> server_;
    std::mutex logMu_;
    std::vector<std::string> log_;
};

// 64 hex digits made from a small number (a stand-in public key or tag).
std::string hex64(std::uint8_t n);
// 32 hex digits (a pairing lookup value).
std::string hex32(std::uint8_t n);

}  // namespace roamwise::server::testing

namespace roamwise::server::testing {

// The record in a received datagram (signed or not), or nothing when the
// type differs or the body does not decode.
template <class T>
std::optional<T> as(const std::optional<Received>& r, std::uint8_t type) {
    if (!r || r->type != type) return std::nullopt;
    T out;
    if (wire::Unmarshal(r->body(), out)) return std::nullopt;
    return out;
}

// Sends an enrolment that is always refused "bad_request" and gives true
// when that refusal is the next datagram: whatever was sent before it got
// no answer (the server handles one socket's datagrams in order).
inline bool nothingElseCame(RawAgent& agent) {
    agent.send(RawAgent::enroll(true, "x", "", "", ""));
    auto e = as<wire::Error>(agent.recv(), wire::TypeError);
    return e && e->Code == "bad_request";
}

}  // namespace roamwise::server::testing
