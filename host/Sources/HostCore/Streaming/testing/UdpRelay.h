#pragma once
// Forwards UDP datagrams between one client and a target port on the loopback
// address, noting the size and TOS byte of what the target sends, so that
// tests can see a socket's datagrams as they travel.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace tolvane::testing {

class UdpRelay {
public:
    explicit UdpRelay(std::uint16_t targetPort);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // The port clients send to.
    std::uint16_t port() const { return port_; }
    std::size_t largestFromTarget() const;
    std::optional<int> tosFromTarget() const;

private:
    void run();

    int front_ = -1;  // faces the client
    int back_ = -1;   // connected to the target
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::size_t largest_ = 0;
    std::optional<int> tos_;
    std::thread thread_;
};

}  // namespace tolvane::testing
