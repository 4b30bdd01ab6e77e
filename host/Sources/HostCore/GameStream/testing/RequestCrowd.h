#pragma once
// A crowd of strangers that send whole requests, for admission tests: from
// many loopback addresses (127.0.0.x, each standing for another machine) it
// keeps connections to a TLS port that finish their handshake with a
// certificate of their own (paired with nobody), send one whole request and
// never read the answer. A connection the server has closed is opened
// again. The crowd runs on threads of its own until stopped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testing {

class RequestCrowd {
public:
    struct Options {
        std::uint16_t port = 0;
        // Sources 127.0.0.<firstAddress> onwards.
        int firstAddress = 2;
        int addresses = 40;
        int perAddress = 8;
        std::string request = "GET /applist HTTP/1.1\r\n\r\n";
        int threads = 8;
    };

    explicit RequestCrowd(Options options);
    // Stops.
    ~RequestCrowd();
    RequestCrowd(const RequestCrowd&) = delete;
    RequestCrowd& operator=(const RequestCrowd&) = delete;

    // Closes every connection and ends the threads.
    void stop();

    // Requests sent whole so far.
    std::uint64_t requests() const { return requests_.load(); }
    // Connections the server closed so far.
    std::uint64_t closedByServer() const { return closed_.load(); }

private:
    void run(int first, int last);

    const Options options_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> closed_{0};
    std::vector<std::thread> threads_;
};

}  // namespace tolvane::testing
