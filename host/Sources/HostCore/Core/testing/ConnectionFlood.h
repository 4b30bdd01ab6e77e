#pragma once
// A crowd of strangers for admission tests: from many loopback addresses
// (127.0.0.x, each standing for another machine) it keeps connections open
// to a port and opens a new one whenever the server closes one. Half of the
// connections stay silent; the other half start a TLS handshake and stall in
// it. The crowd runs on threads of its own until stopped, and the rate at
// which one connection is reopened is bounded so that the load stays
// within a small machine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tolvane::testing {

class ConnectionFlood {
public:
    struct Options {
        std::uint16_t port = 0;
        // Sources 127.0.0.<firstAddress> onwards.
        int firstAddress = 2;
        int addresses = 64;
        int perAddress = 8;
        // A connection is opened again no sooner than this after its last
        // opening.
        std::chrono::milliseconds reopenAfter{100};
        int threads = 4;
    };

    explicit ConnectionFlood(Options options);
    // Stops.
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // Closes every connection and ends the threads.
    void stop();

    // Connections opened so far (first openings included).
    std::uint64_t openings() const { return openings_.load(); }
    // Connections the server closed so far.
    std::uint64_t closedByServer() const { return closed_.load(); }

private:
    void run(int first, int last);

    const Options options_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> openings_{0};
    std::atomic<std::uint64_t> closed_{0};
    std::vector<std::thread> threads_;
};

}  // namespace tolvane::testing
