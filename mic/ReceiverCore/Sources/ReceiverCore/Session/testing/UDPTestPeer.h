#pragma once
// A laptop's UDP endpoint for tests: a socket on 127.0.0.1 with an
// ephemeral port that sends to the receiver and reads its replies.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/Bytes.h"

namespace vxl::testing {

class UDPTestPeer {
public:
    // `source`: the loopback address to send from (127.0.0.x stands for
    // another machine).
    explicit UDPTestPeer(std::uint16_t serverPort, const std::string& source = "127.0.0.1");
    ~UDPTestPeer();
    UDPTestPeer(const UDPTestPeer&) = delete;
    UDPTestPeer& operator=(const UDPTestPeer&) = delete;

    void send(common::ByteView datagram) const;
    // The next datagram, waiting up to `timeout`.
    std::optional<common::Bytes> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const;
    // A datagram already waiting, without waiting.
    std::optional<common::Bytes> poll() const { return receive(std::chrono::milliseconds(0)); }
    // Reads and drops everything already waiting; returns how many.
    int discardWaiting() const;
    // "<source>:<port>", as the receiver names this endpoint.
    std::string key() const;

private:
    int fd_ = -1;
    std::uint16_t serverPort_;
    std::uint16_t localPort_ = 0;
    std::string source_;
};

// Polls `condition` until it holds or `timeout` passes; for waiting on real
// sockets and threads, never for timing logic.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace vxl::testing
