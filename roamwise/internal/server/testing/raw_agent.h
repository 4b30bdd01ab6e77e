#pragma once
// A test agent that speaks raw control datagrams to a server over a real
// UDP socket on 127.0.0.1, as an agent would: unsigned and signed requests,
// enrolment, allocation and relay data.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "roamwise/internal/server/udp.h"
#include "roamwise/internal/token/token.h"
#include "roamwise/internal/wire/datagram.h"

namespace roamwise::server::testing {

// A received datagram, split.
struct Received {
    common::Bytes raw;
    std::string magic;
    std::uint8_t type = 0;  // the whole type byte, signed bit included
    Addr from;
    // The JSON body: for signed datagrams without the tag.
    std::string body() const;
};

class RawAgent {
public:
    explicit RawAgent(Addr server);
    ~RawAgent();
    RawAgent(const RawAgent&) = delete;
    RawAgent& operator=(const RawAgent&) = delete;

    Addr addr() const { return local_; }
    // The socket, for tests that move bulk data through it.
    int fd() const { return fd_; }
    std::string addrText() const { return local_.String(); }
    Addr server() const { return server_; }

    // Sends to the server, or to `to`.
    void send(common::ByteView datagram);
    void sendTo(common::ByteView datagram, const Addr& to);
    // The next datagram, or nothing after `timeout`.
    std::optional<Received> recv(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    // The credentials once enrolled (or set by the test).
    std::string device;
    std::string token;
    token::Key32 udpKey{};
    std::string tokenBody;
    void setToken(std::string t);

    // Builds requests. `ts` and `nonce` are used for the signed forms.
    common::Bytes registerUnsigned(const std::vector<std::string>& local = {}) const;
    common::Bytes registerSigned(std::int64_t ts, const std::string& nonce,
                                 const std::vector<std::string>& local = {}) const;
    common::Bytes connectUnsigned(const std::string& mac) const;
    common::Bytes connectSigned(const std::string& mac, std::int64_t ts, const std::string& nonce) const;
    common::Bytes allocateUnsigned(const std::string& session, const std::string& ticket) const;
    common::Bytes allocateSigned(const std::string& session, const std::string& ticket, const std::string& cookie,
                                 std::int64_t ts, const std::string& nonce) const;
    static common::Bytes enroll(bool asMac, const std::string& lookup, const std::string& name, const std::string& key,
                                const std::string& tag);

    // Opens a signed answer under this agent's UDP key; the body or nothing.
    std::optional<std::string> open(const Received& r) const;

private:
    int fd_ = -1;
    Addr local_;
    Addr server_;
};

// 16 lower-case hex digits of a counter, as a nonce.
std::string nonce(std::uint64_t n);

}  // namespace roamwise::server::testing
