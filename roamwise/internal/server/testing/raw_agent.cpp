/*
 * Plays an agent at datagram level: builds requests, sends them through a loopback socket and
 * splits what comes back. The builders only return bytes, so a test can alter, repeat or reorder
 * them before send. The signed builders and open work with udpKey and tokenBody, which setToken
 * derives from the token, so it has to run first unless the test fills them itself.
 */
#include "roamwise/internal/server/testing/raw_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace roamwise::server::testing {

using common::ByteView;
using common::Bytes;

// Bytes 0 to 3 are the magic, byte 4 the type, and a signed datagram ends in a 16-byte tag, hence
// the minimum of 5 + 16 = 21. A signed datagram of 50 bytes gives the 29 bytes from 5 to 33. The
// tag is cut off here, not checked.
std::string Received::body() const {
    const std::size_t end = (type & wire::SignedBit) && raw.size() >= 21 ? raw.size() - 16 : raw.size();
    if (end < 5) return {};
    return std::string(raw.begin() + 5, raw.begin() + std::ptrdiff_t(end));
}

RawAgent::RawAgent(Addr server) : server_(server) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // 8 MiB each way, to hold bursts that a test has not read yet. The kernel may grant less, and
    // the results are not checked.
    const int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // The port stays 0, so the system picks a free one, and getsockname reads it back for local_.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    local_ = Addr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

RawAgent::~RawAgent() { ::close(fd_); }

void RawAgent::send(ByteView datagram) { sendTo(datagram, server_); }

void RawAgent::sendTo(ByteView datagram, const Addr& to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.ip);
    sa.sin_port = htons(to.port);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// A timeout and a failed poll or read all give nothing.
std::optional<Received> RawAgent::recv(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
    Received r;
    // Larger than any UDP payload over IPv4, so no datagram is cut.
    r.raw.resize(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = ::recvfrom(fd_, r.raw.data(), r.raw.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    r.raw.resize(std::size_t(n));
    r.from = Addr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    // A shorter datagram is still returned, with an empty magic and type 0.
    if (n >= 5) {
        r.magic.assign(r.raw.begin(), r.raw.begin() + 4);
        r.type = r.raw[4];
    }
    return r;
}

// The token is stored even when no key can be derived from it, so unsigned requests can carry a
// malformed one; udpKey and tokenBody then keep their earlier values.
void RawAgent::setToken(std::string t) {
    token = std::move(t);
    auto bk = token::UDPKeyFromToken(token);
    if (bk.ok()) {
        tokenBody = bk.value.Body;
        udpKey = bk.value.Key;
    }
}

namespace {

// The magic is passed in because Register, Connect and Enroll go out under the rendezvous magic
// and Allocate under the relay one.
template <class Record>
Bytes unsignedForm(std::uint8_t type, const Record& r, std::string_view magic) {
    return wire::encodeJSON(type, r, magic).value;
}

template <class Record>
Bytes signedForm(std::uint8_t type, const Record& r, const token::Key32& key, std::string_view magic) {
    return wire::EncodeSigned(type, r, ByteView(key), magic).value;
}

}  // namespace

Bytes RawAgent::registerUnsigned(const std::vector<std::string>& local) const {
    wire::Register r;
    r.Token = token;
    r.Local = local;
    return unsignedForm(wire::TypeRegister, r, wire::MagicRendezvous);
}

// The token itself is not put in the record: auth names its body with the time and nonce, and
// udpKey signs the whole.
Bytes RawAgent::registerSigned(std::int64_t ts, const std::string& n, const std::vector<std::string>& local) const {
    wire::Register r;
    r.Local = local;
    r.auth = wire::Auth{tokenBody, ts, n};
    return signedForm(wire::TypeRegister, r, udpKey, wire::MagicRendezvous);
}

Bytes RawAgent::connectUnsigned(const std::string& mac) const {
    wire::Connect c;
    c.Token = token;
    c.Peer = mac;
    return unsignedForm(wire::TypeConnect, c, wire::MagicRendezvous);
}

Bytes RawAgent::connectSigned(const std::string& mac, std::int64_t ts, const std::string& n) const {
    wire::Connect c;
    c.Peer = mac;
    c.auth = wire::Auth{tokenBody, ts, n};
    return signedForm(wire::TypeConnect, c, udpKey, wire::MagicRendezvous);
}

Bytes RawAgent::allocateUnsigned(const std::string& session, const std::string& ticket) const {
    wire::Allocate a;
    a.Session = session;
    a.Ticket = ticket;
    return unsignedForm(wire::TypeAllocate, a, wire::MagicRelay);
}

// The ticket travels in both forms, but only this one takes a cookie.
Bytes RawAgent::allocateSigned(const std::string& session, const std::string& ticket, const std::string& cookie,
                               std::int64_t ts, const std::string& n) const {
    wire::Allocate a;
    a.Session = session;
    a.Ticket = ticket;
    a.Cookie = cookie;
    a.auth = wire::Auth{tokenBody, ts, n};
    return signedForm(wire::TypeAllocate, a, udpKey, wire::MagicRelay);
}

// Needs no credentials and is static, since enrolment is what supplies the device and token.
Bytes RawAgent::enroll(bool asMac, const std::string& lookup, const std::string& name, const std::string& key,
                       const std::string& tag) {
    wire::Enroll e{lookup, name, key, tag};
    return unsignedForm(asMac ? wire::TypeEnrollHost : wire::TypeEnrollClient, e, wire::MagicRendezvous);
}

// Takes the whole datagram, header and tag included, not the result of body().
std::optional<std::string> RawAgent::open(const Received& r) const {
    auto body = wire::OpenSigned(r.raw, {ByteView(udpKey)});
    if (!body) return std::nullopt;
    return std::string(body->begin(), body->end());
}

// 16 digits and the closing zero byte fill the buffer. 255 becomes 00000000000000ff, and different
// counters give different nonces.
std::string nonce(std::uint64_t n) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
    return buf;
}

}  // namespace roamwise::server::testing
