/*
 * Runs a real server inside the test process, on loopback ports that the system picks, with time
 * taken from a manual clock. The constructor fills in config fields left empty and then calls
 * start, which can be called again for a restart. Config, clock and log outlive the restart, but a
 * port given as 0 is chosen anew, so tests must ask addr again.
 */
#include "roamwise/internal/server/testing/test_server.h"

#include <stdexcept>

#include "roamwise/internal/wire/records.h"

namespace roamwise::server::testing {

TestServer::TestServer(Config c, bool shared)
    : clock(common::WallTime(std::chrono::seconds(StartUnix))), cfg(std::move(c)) {
    // A rendezvous address given by the caller means separate sockets, so no shared one is added.
    if (shared && cfg.UDPAddrs.empty() && cfg.RendezvousAddr.empty()) cfg.UDPAddrs = {"127.0.0.1:0"};
    if (!shared) {
        if (cfg.RendezvousAddr.empty()) cfg.RendezvousAddr = "127.0.0.1:0";
        if (cfg.RelayAddr.empty()) cfg.RelayAddr = "127.0.0.1:0";
    }
    // Stored in cfg, so a restart uses the same secret.
    if (cfg.Secret.empty()) cfg.Secret = common::Bytes(32, 0x5a);
    // Enrolment gives the tests their devices (and a datagram that is always
    // answered); a ticket server cannot have it.
    if (cfg.TicketKey.empty()) cfg.TestPairing = true;
    // Replaces any logger in the given config. It must be set before start, which hands cfg to the
    // server.
    cfg.Logf = [this](const std::string& line) {
        std::lock_guard lock(logMu_);
        log_.push_back(line);
    };
    if (auto err = start()) throw std::runtime_error("test server: " + err.text());
}

TestServer::~TestServer() { stop(); }

gocompat::Error TestServer::start() {
    // The old server goes first, so that its sockets are closed before the new one binds.
    stop();
    auto s = Server::New(cfg, clock, scheduler);
    if (!s.ok()) return s.err;
    server_ = std::move(s.value);
    return server_->Start();
}

void TestServer::stop() {
    if (server_) server_->Close();
    server_.reset();
}

// An index beyond the open sockets throws from at().
Addr TestServer::addr(std::size_t socket) const {
    return ResolveUDPAddr(server_->LocalAddrs().at(socket)).value;
}

std::int64_t TestServer::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
}

std::vector<std::string> TestServer::logLines() {
    std::lock_guard lock(logMu_);
    return log_;
}

// Compares whole lines, not parts of them.
bool TestServer::logged(const std::string& line) {
    std::lock_guard lock(logMu_);
    for (const auto& l : log_)
        if (l == line) return true;
    return false;
}

bool TestServer::enrol(RawAgent& agent, bool asMac, const std::string& lookup, const std::string& keyHex,
                       const std::string& name) {
    agent.send(RawAgent::enroll(asMac, lookup, name, keyHex, hex64(0xee)));
    auto r = agent.recv();
    // The next datagram is taken as the answer, so an unread earlier one makes this fail. The
    // agent's credentials are then unchanged.
    if (!r || r->type != wire::TypeEnrolled) return false;
    wire::Enrolled e;
    if (wire::Unmarshal(r->body(), e)) return false;
    agent.device = e.Device;
    agent.setToken(e.Token);
    return true;
}

std::string hex64(std::uint8_t n) { return common::hex(common::Bytes(32, n)); }
std::string hex32(std::uint8_t n) { return common::hex(common::Bytes(16, n)); }

}  // namespace roamwise::server::testing
