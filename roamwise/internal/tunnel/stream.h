#pragma once
// The state of one forwarded TCP connection and of one forwarded UDP port.

#include <condition_variable>
#include <deque>
#include <map>
#include <optional>

#include "roamwise/internal/tunnel/tunnel.h"

namespace roamwise::tunnel {

struct udpPort {
    std::uint8_t chan = 0;
    std::unique_ptr<net::UDPConn> conn;
    bool connected = false;   // Host side: connected to the target
    int shownPort = 0;        // the port named in log lines
    std::atomic<std::int64_t> oversize{0};
    std::mutex mu;
    std::optional<net::AddrPort> lastSender;  // laptop side
};

struct seg {
    std::uint32_t seq = 0;
    Bytes data;
    bool fin = false;
    common::SteadyTime sentAt{};
    common::SteadyTime first{};
    int retries = 0;
    // Timer resends with no word from the peer in between: a peer that
    // still answers (say with a full queue) is slow, not gone.
    int silent = 0;
    std::uint64_t heardAt = 0;
};

struct stream {
    std::uint32_t id = 0;
    std::uint8_t chan = 0;

    std::mutex mu;
    std::condition_variable cv;  // a reader waiting for window room
    std::shared_ptr<net::TCPConn> conn;  // none until the host's dial succeeds
    std::uint32_t sndNext = 0;
    std::deque<seg> unacked;
    std::size_t inflight = 0;
    int dupAcks = 0;
    std::uint64_t heard = 0;  // acknowledgements received so far
    common::Duration srtt = std::chrono::milliseconds(100);
    bool synAcked = false;
    common::SteadyTime synSent{};
    bool finSent = false;
    bool finAcked = false;
    std::uint32_t rcvNext = 0;
    std::map<std::uint32_t, seg> ooo;
    bool finRecv = false;
    // The writer has passed the end of the stream on to the local
    // connection: everything before it was written.
    bool finDelivered = false;
    bool closed = false;

    // Keeps chunks entering `out` in order; taken while `mu` is held.
    std::mutex dmu;
    // Chunks towards the local connection; an empty chunk ends the stream.
    std::mutex omu;
    std::condition_variable ocv;
    std::deque<Bytes> out;
    bool outClosed = false;

    std::shared_ptr<net::TCPConn> connection() {
        std::lock_guard lock(mu);
        return conn;
    }
    std::size_t waiting() {
        std::lock_guard lock(omu);
        return out.size();
    }
};

}  // namespace roamwise::tunnel
