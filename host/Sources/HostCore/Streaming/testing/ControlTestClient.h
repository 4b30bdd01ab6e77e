#pragma once
// A laptop's end of the control channel, for tests: an ENet client that seals
// its messages the way a streaming client does and opens the host's frames.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/Bytes.h"

namespace tolvane::testing {

// A UDP port that was free a moment ago.
std::uint16_t freeUdpPort();

// The sealed frame of one plaintext message with the given sequence number
// and direction byte ('C' for client-to-host).
common::Bytes sealFrame(common::ByteView key, std::uint32_t seq, common::ByteView message,
                        std::uint8_t direction = 'C');
// A plaintext message: u16 type, u16 length, payload.
common::Bytes message(std::uint16_t type, common::ByteView payload);

class ControlTestClient {
public:
    struct Received {
        std::uint32_t seq;
        std::uint16_t type;
        common::Bytes payload;
        std::chrono::steady_clock::time_point at;  // when the client's library handed it over
    };

    // `source`: the local address to send from (127.0.0.x models another
    // machine); none: any.
    explicit ControlTestClient(common::ByteView key, const char* source = nullptr);
    ~ControlTestClient();

    // Connects to 127.0.0.1:port with the connect data; true once connected.
    bool connect(std::uint16_t port, std::uint32_t connectData,
                 std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Waits on for a handshake that connect() stopped waiting for (the
    // library goes on resending it); true once connected.
    bool finishConnecting(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Seals with the next sequence number (starting at 0) and sends.
    void send(std::uint16_t type, common::ByteView payload = {});
    // Sends a frame as it is.
    void sendFrame(common::ByteView frame);
    // Services the connection until the host's next message arrives. Host
    // frames must open with the host direction and count up from 0.
    std::optional<Received> receive(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Services the connection until the host disconnects it.
    bool waitForDisconnect(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Services the connection (acknowledging, pinging) for a while.
    void service(std::chrono::milliseconds duration);

    // The sequence number the host's next frame must carry (0 at first).
    void expectHostSeq(std::uint32_t seq);
    std::uint32_t nextSeq() const { return seq_; }
    void setNextSeq(std::uint32_t seq) { seq_ = seq; }
    // The library's keep-alive pings the host sent it so far.
    int pingsReceived() const;
    // The MTU the connection settled on.
    std::uint32_t mtu() const;
    // Host frames that did not open.
    int badFrames() const { return badFrames_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint32_t seq_ = 0;
    int badFrames_ = 0;
};

// A handshake that is never completed: one CONNECT sent from `source` to
// 127.0.0.1:port, after which nothing is read or answered.
class HalfOpenClient {
public:
    HalfOpenClient(const char* source, std::uint16_t port, std::uint32_t connectData);
    ~HalfOpenClient();
    HalfOpenClient(const HalfOpenClient&) = delete;
    HalfOpenClient& operator=(const HalfOpenClient&) = delete;

private:
    void* host_ = nullptr;  // the ENet host
};

}  // namespace tolvane::testing
