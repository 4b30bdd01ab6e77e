#pragma once
// Test fixtures for agents: raw UDP sockets on 127.0.0.1, a log sink, a
// pump that moves a manual clock while real sockets deliver, and a small
// rendezvous and relay that speaks the control datagrams unsigned.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "common/Scheduler.h"
#include "roamwise/internal/gocompat/net.h"
#include "roamwise/internal/peer/agent.h"
#include "roamwise/internal/wire/datagram.h"

namespace roamwise::peer::testing {

namespace net = gocompat::net;

// Log lines kept for inspection.
class LogSink {
public:
    LogFunc func();
    std::vector<std::string> lines();
    bool has(const std::string& line);
    std::size_t count(const std::string& prefix);

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

struct Datagram {
    Bytes data;
    net::AddrPort from;
    std::uint8_t type() const { return data.size() > 4 ? std::uint8_t(data[4] & ~wire::SignedBit) : 0; }
    ByteView body() const;  // the JSON of an unsigned control datagram
};

// A UDP socket on 127.0.0.1 with a port of its own.
class RawUDP {
public:
    RawUDP();
    net::AddrPort addr() const { return conn_->LocalAddr(); }
    void send(ByteView d, const net::AddrPort& to);
    // The next datagram within `wait` (real time).
    std::optional<Datagram> recv(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    // The next datagram of that type (others are skipped).
    std::optional<Datagram> recvType(std::uint8_t type, std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    // Drops whatever is queued.
    void drain();

private:
    std::unique_ptr<net::UDPConn> conn_;
};

// Moves `clock` in steps of `step`, letting real I/O run between steps,
// until `done` holds or `limit` of manual time has passed. True when done.
bool pumpUntil(common::ManualClock& clock, const std::function<bool()>& done,
               common::Duration limit = std::chrono::seconds(10),
               common::Duration step = std::chrono::milliseconds(10));
// Waits in real time (at most `limit`) for `done`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// One interface with one IPv4 address, for predictable candidates.
std::vector<net::Interface> oneInterface(const char* ip = "192.0.2.10");

// A rendezvous service and relay on one socket, unsigned: answers
// Register with Registered, introduces a laptop's Connect to the host it
// names (the host must have registered), and runs the relay's cookie
// exchange and relay data. `candidates` may replace what an introduction
// offers (to block the direct path).
class MiniServer {
public:
    MiniServer();
    ~MiniServer();
    net::AddrPort addr() const { return sock_.addr(); }
    std::string addrText() const { return addr().String(); }

    // Device ids by token: a registration with token T is device T.
    std::function<std::vector<std::string>(const std::string& device)> candidates;
    std::atomic<int> allocations{0};
    std::atomic<int> relayed{0};
    // Drop relay data in transit while set.
    std::atomic<bool> dropRelay{false};
    // Sends the last relayed datagram to its receiver once more.
    void replayLast();

private:
    void loop();
    void handle(const Datagram& d);

    RawUDP sock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    struct Device {
        net::AddrPort addr;
        std::vector<std::string> local;
    };
    std::map<std::string, Device> devices_;
    struct Relay {
        std::vector<net::AddrPort> bound;
    };
    std::map<std::string, Relay> relays_;
    Bytes lastRelayed_;
    net::AddrPort lastRelayedTo_;
};

// A device key pair made from one byte, so that tests are repeatable.
noise::Keypair testKey(std::uint8_t n);

}  // namespace roamwise::peer::testing
