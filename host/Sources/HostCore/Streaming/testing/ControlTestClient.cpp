/*
 * Plays the client end of the control stream for tests, over ENet. Outgoing messages are built by
 * message(), sealed by sealFrame() and queued by sendFrame(). Incoming frames are checked and
 * decrypted in service(), which fills the inbox that receive() empties. ENet has no thread of its
 * own, so nothing arrives, and no keep-alive is answered, unless the test calls a method that
 * services the host. connect() must come before any send, since the peer does not exist until
 * then.
 */
#include "HostCore/Streaming/testing/ControlTestClient.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "HostCore/Streaming/ControlStream.h"
#include "common/Bytes.h"
#include "common/Crypto.h"

namespace tolvane::testing {

using common::Bytes;
using common::ByteView;
using Clock = std::chrono::steady_clock;

// Binds to port 0 so that the kernel picks a port, then closes the socket and returns the number.
// Nothing reserves the port afterwards, so the caller should bind it soon.
std::uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("no free UDP port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Lays out a frame in little-endian order: type 1 at byte 0, length at 2, sequence number at 4,
// the 16-byte GCM tag at 8 and the ciphertext from 24. The length counts what follows its own
// field, so a 6-byte message gives a 30-byte frame with length 26. The nonce comes from the
// sequence number and direction, so the receiver must use the same pair to open it.
Bytes sealFrame(ByteView key, std::uint32_t seq, ByteView message, std::uint8_t direction) {
    common::crypto::AesGcm cipher(key);
    Bytes frame(24 + message.size());
    common::storeLE16(frame.data(), 1);
    common::storeLE16(frame.data() + 2, static_cast<std::uint16_t>(message.size() + 20));
    common::storeLE32(frame.data() + 4, seq);
    const auto nonce = ControlStream::nonce(seq, direction);
    if (!cipher.seal(nonce, {}, message, frame.data() + 24, frame.data() + 8)) throw std::runtime_error("seal failed");
    return frame;
}

// Puts a 4-byte header, type then payload length, before the payload; the length leaves the header
// out. Both this length and the frame's are 16 bits, so a payload that is to be sealed must not
// exceed 65511 bytes.
Bytes message(std::uint16_t type, ByteView payload) {
    Bytes m(4 + payload.size());
    common::storeLE16(m.data(), type);
    common::storeLE16(m.data() + 2, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), m.begin() + 4);
    return m;
}

struct ControlTestClient::Impl {
    Bytes key;
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    // Set once by connect(), so a later finishConnecting() still reports the time since the first
    // attempt.
    std::chrono::steady_clock::time_point connectingSince;
    // Set by service() when the disconnect event arrives; it ends the waits and tells the
    // destructor not to disconnect again.
    bool disconnected = false;
    // The sequence number the next host frame must carry; it advances only when a frame is
    // accepted.
    std::uint32_t expectedHostSeq = 0;
    std::deque<Received> inbox;
};

namespace {

// Pings each client host received from the host (the library's keep-alive
// command, in a datagram of its own or after acknowledgements).
std::mutex pingsMutex;
// Kept outside Impl because ENet's intercept callback is handed just the host, which therefore
// serves as the key.
std::map<const ENetHost*, int> pingsByHost;

// Runs on each raw datagram before ENet parses it. The answer 0 lets ENet go on to handle the
// datagram as usual.
int countPings(ENetHost* host, ENetEvent*) {
    const std::uint8_t* d = host->receivedData;
    std::size_t n = host->receivedDataLength;
    if (n < 2) return 0;
    // The header is 2 bytes, or 4 with a sent time. With one, an acknowledgement (8 bytes)
    // followed by a ping (4) is read at offsets 4 and 12 and ends at 16.
    std::size_t at = (common::loadBE16(d) & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
    // Compressed commands cannot be walked in place, so such a datagram adds nothing to the count.
    if (common::loadBE16(d) & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) return 0;
    while (at + 4 <= n) {
        const int command = d[at] & ENET_PROTOCOL_COMMAND_MASK;
        if (command == ENET_PROTOCOL_COMMAND_PING) {
            std::lock_guard guard(pingsMutex);
            ++pingsByHost[host];
            at += sizeof(ENetProtocolPing);
        } else if (command == ENET_PROTOCOL_COMMAND_ACKNOWLEDGE) {
            at += sizeof(ENetProtocolAcknowledge);
        } else {
            break;  // the rest is not looked at
        }
    }
    return 0;
}

ENetHost* clientHost(const char* source) {
    // A static local, so ENet is initialised once per process however many clients are made.
    static const bool ok = enet_initialize() == 0;
    if (!ok) throw std::runtime_error("ENet could not be initialised");
    ENetAddress local{};
    if (source) enet_address_set_host_ip(&local, source);
    // Room for one peer. With no source, the system chooses the local address.
    ENetHost* host = enet_host_create(source ? &local : nullptr, 1, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
    if (!host) throw std::runtime_error("could not create the client host");
    host->intercept = &countPings;
    return host;
}

}  // namespace

ControlTestClient::ControlTestClient(ByteView key, const char* source) : impl_(std::make_unique<Impl>()) {
    impl_->key.assign(key.begin(), key.end());
    impl_->host = clientHost(source);
}

// Sends the connect request and then leaves the host unserviced, so the server's reply is not
// answered and the handshake stays half done.
HalfOpenClient::HalfOpenClient(const char* source, std::uint16_t port, std::uint32_t connectData)
    : host_(clientHost(source)) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    auto* host = static_cast<ENetHost*>(host_);
    if (!enet_host_connect(host, &address, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, connectData)) {
        // A destructor does not run for an object whose constructor throws, so the host must be
        // freed here.
        enet_host_destroy(host);
        throw std::runtime_error("could not start a handshake");
    }
    // The connect call only queues the request; the flush puts it on the wire.
    enet_host_flush(host);
}

HalfOpenClient::~HalfOpenClient() { enet_host_destroy(static_cast<ENetHost*>(host_)); }

ControlTestClient::~ControlTestClient() {
    // Tells the host at once without waiting for an acknowledgement, as this client will not be
    // serviced again.
    if (impl_->peer && !impl_->disconnected) enet_peer_disconnect_now(impl_->peer, 0);
    enet_host_flush(impl_->host);
    {
        std::lock_guard guard(pingsMutex);
        // A later host could be allocated at the same address and would otherwise start with this
        // one's count.
        pingsByHost.erase(impl_->host);
    }
    enet_host_destroy(impl_->host);
}

bool ControlTestClient::connect(std::uint16_t port, std::uint32_t connectData, std::chrono::milliseconds timeout) {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    impl_->peer = enet_host_connect(impl_->host, &address, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, connectData);
    if (!impl_->peer) return false;
    impl_->connectingSince = Clock::now();
    return finishConnecting(timeout);
}

// May be called again after a time-out to keep waiting on the same attempt. Once the peer has left
// the connecting state it answers false at once, even if the connection succeeded.
bool ControlTestClient::finishConnecting(std::chrono::milliseconds timeout) {
    if (!impl_->peer || impl_->peer->state != ENET_PEER_STATE_CONNECTING) return false;
    const auto deadline = Clock::now() + timeout;
    ENetEvent event;
    while (Clock::now() < deadline) {
        if (enet_host_service(impl_->host, &event, 10) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) return true;
            if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                // Said, so that a test that did not expect it shows when it
                // came (a full host sends nothing: the client keeps trying).
                const auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - impl_->connectingSince);
                std::fprintf(stderr, "control test client: disconnected while connecting to port %u after %lld ms\n",
                             unsigned(impl_->peer->address.port), static_cast<long long>(waited.count()));
                return false;
            }
        }
    }
    return false;
}

void ControlTestClient::send(std::uint16_t type, ByteView payload) {
    sendFrame(sealFrame(impl_->key, seq_++, message(type, payload)));
}

// Sends the bytes as given and leaves seq_ alone, so a test can send malformed, repeated or
// out-of-order frames. ENet copies the data, so the view need not outlive the call.
void ControlTestClient::sendFrame(ByteView frame) {
    ENetPacket* packet = enet_packet_create(frame.data(), frame.size(), ENET_PACKET_FLAG_RELIABLE);
    enet_peer_send(impl_->peer, 0, packet);
    enet_host_flush(impl_->host);
}

// Runs for the full duration even when something arrives early, which is why the waiting methods
// call it in 5 ms slices.
void ControlTestClient::service(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    ENetEvent event;
    while (Clock::now() < deadline) {
        if (enet_host_service(impl_->host, &event, 5) <= 0) continue;
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            impl_->disconnected = true;
        } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            ByteView frame(event.packet->data, event.packet->dataLength);
            common::crypto::AesGcm cipher(impl_->key);
            // 28 bytes are the 24 before the ciphertext plus the smallest message, a bare 4-byte
            // header; the reads of the type and payload below rely on it.
            bool ok = frame.size() >= 28 && frame[0] == 1 && frame[1] == 0;
            if (ok) {
                const std::uint32_t seq = common::loadLE32(frame.data() + 4);
                Bytes plain(frame.size() - 24);
                const auto nonce = ControlStream::nonce(seq, 'H');
                // Host frames must come in exact order. If 3 is expected and 4 arrives, it counts
                // as bad and 3 stays expected, so later frames fail too until expectHostSeq()
                // resets it.
                ok = seq == impl_->expectedHostSeq && common::loadLE16(frame.data() + 2) == frame.size() - 4 &&
                     cipher.open(nonce, {}, frame.subspan(24), frame.data() + 8, plain.data());
                if (ok) {
                    ++impl_->expectedHostSeq;
                    impl_->inbox.push_back(
                        Received{seq, common::loadLE16(plain.data()), Bytes(plain.begin() + 4, plain.end()),
                                 std::chrono::steady_clock::now()});
                }
            }
            if (!ok) ++badFrames_;
            // ENet hands a received packet over to the caller, so it is freed here for good and
            // bad frames alike.
            enet_packet_destroy(event.packet);
        }
    }
}

std::optional<ControlTestClient::Received> ControlTestClient::receive(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (impl_->inbox.empty() && !impl_->disconnected && Clock::now() < deadline) {
        service(std::chrono::milliseconds(5));
    }
    // Checked after the loop, so frames that came before a disconnect are still delivered.
    if (impl_->inbox.empty()) return std::nullopt;
    auto r = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return r;
}

// Frames that arrive during the wait go to the inbox and can still be read with receive()
// afterwards.
bool ControlTestClient::waitForDisconnect(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!impl_->disconnected && Clock::now() < deadline) service(std::chrono::milliseconds(5));
    return impl_->disconnected;
}

void ControlTestClient::expectHostSeq(std::uint32_t seq) {
    impl_->expectedHostSeq = seq;
}

// Counts only what has been read from the socket, so the client must be serviced for the number to
// grow.
int ControlTestClient::pingsReceived() const {
    std::lock_guard guard(pingsMutex);
    const auto it = pingsByHost.find(impl_->host);
    return it == pingsByHost.end() ? 0 : it->second;
}

std::uint32_t ControlTestClient::mtu() const {
    return impl_->peer ? impl_->peer->mtu : 0;
}

}  // namespace tolvane::testing
