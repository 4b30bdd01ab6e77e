#include "HostCore/Streaming/ControlStream.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <enet/time.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "HostCore/Core/HostError.h"
#include "HostCore/Core/ServerTLS.h"
#include "common/Crypto.h"
#include "common/IPAddress.h"
#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/SequenceChecker.h"
#include "common/TaskRunner.h"

// The library keeps its time by the time of day (gettimeofday()), so a step
// of the system clock either way (a time sync setting it, a virtual machine
// brought back) looks to it like that much time gone by: a peer with a
// datagram unacknowledged times out at once when the step is longer than
// its time-out (10 s for the session's client). The library reads its time
// only through these two functions, which it calls through the dynamic
// linker, so a program holding a control stream puts the monotonic clock in
// their place: milliseconds from an arbitrary start, which enet_time_set()
// moves as before. A library built to bind its own calls within itself
// (-Bsymbolic-functions) keeps the time of day all the same: the first
// stream opened checks which time the library keeps, and says so once.
namespace {
std::atomic<enet_uint32> enetTimeBase{0};

enet_uint32 monotonicMilliseconds() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<enet_uint32>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}
}  // namespace

extern "C" __attribute__((visibility("default"))) enet_uint32 enet_time_get(void) {
    return monotonicMilliseconds() - enetTimeBase.load(std::memory_order_relaxed);
}

extern "C" __attribute__((visibility("default"))) void enet_time_set(enet_uint32 newTimeBase) {
    enetTimeBase.store(monotonicMilliseconds() - newTimeBase, std::memory_order_relaxed);
}

namespace tolvane {

using namespace std::chrono_literals;
using common::Bytes;
using common::ByteView;

namespace {

constexpr const char* kControlStreamCategory = "control";
constexpr std::uint8_t kHostDirection = 'H';
constexpr std::uint8_t kClientDirection = 'C';
// The longest the control thread sleeps without a deadline of its own.
constexpr std::int64_t kLongestWaitMs = 1000;
// How soon it looks again at what the library holds back (a full window).
constexpr std::int64_t kBackloggedMs = 10;
constexpr auto kPingLimit = 15s;
constexpr int kSilenceMs = 500;
constexpr std::size_t kPeerCount = ControlStream::peerSlots;
constexpr enet_uint32 kHalfOpenMs = static_cast<enet_uint32>(ControlStream::halfOpenTimeout.count());
constexpr enet_uint32 kUnprovenMs = static_cast<enet_uint32>(ControlStream::unprovenTimeout.count());
constexpr enet_uint32 kPeerTimeoutMs = 10000;
constexpr enet_uint32 kPingIntervalMs = 100;
// Keeps every datagram within small path MTUs (tunnels, VPNs).
constexpr enet_uint32 kMtu = 900;
// DSCP EF (expedited forwarding) in the TOS byte.
constexpr int kTos = 0xB8;

// Whether the library reads its time through our enet_time_get(): one
// that binds its own calls within itself (linked with
// -Bsymbolic-functions) keeps the time of day. A throwaway host serviced
// once notes the library's time; ours, read just before and just after,
// brackets it give or take a little (our time moved by enet_time_set() on
// another thread meanwhile).
bool libraryKeepsOurTime() {
    constexpr enet_uint32 kSlackMs = 50;
    ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
    if (host == nullptr) return true;  // cannot tell; say nothing
    const enet_uint32 before = enet_time_get();
    enet_host_service(host, nullptr, 0);
    const enet_uint32 after = enet_time_get();
    const enet_uint32 library = host->serviceTime;
    enet_host_destroy(host);
    // Unsigned arithmetic: the library's time within [before - slack, after + slack].
    return static_cast<enet_uint32>(library - before + kSlackMs) <= (after - before) + 2 * kSlackMs;
}

struct EnetSetup {
    bool initialized = false;
    bool monotonic = false;
};

const EnetSetup& enetSetupOnce() {
    static const EnetSetup setup = [] {
        EnetSetup s;
        s.initialized = enet_initialize() == 0;
        if (!s.initialized) return s;
        s.monotonic = libraryKeepsOurTime();
        if (!s.monotonic) {
            Log::warn(kControlStreamCategory,
                      "the ENet library keeps its time by the time of day, so a step of the system clock can end a "
                      "client's connection");
        }
        return s;
    }();
    return setup;
}

bool initializeEnetOnce() {
    return enetSetupOnce().initialized;
}

std::string peerAddressText(const ENetPeer* peer) {
    return common::dottedIPv4(peer->address.host);
}

// A peer that holds a slot without a working connection: its handshake is
// under way, or it is on its way out.
bool holdsSlotIdly(const ENetPeer& peer) {
    return peer.state != ENET_PEER_STATE_DISCONNECTED && peer.state != ENET_PEER_STATE_CONNECTED;
}

bool isHalfOpen(const ENetPeer& peer) {
    return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT || peer.state == ENET_PEER_STATE_CONNECTION_PENDING ||
           peer.state == ENET_PEER_STATE_CONNECTION_SUCCEEDED;
}

// What a datagram that opens a handshake carries.
struct ConnectCommand {
    enet_uint32 connectID = 0;
    enet_uint32 data = 0;  // the connect data the peer presents
};

// The handshake a datagram opens, if it opens one.
std::optional<ConnectCommand> connectCommand(const enet_uint8* data, std::size_t length) {
    enet_uint16 word = 0;
    if (length < sizeof word) return std::nullopt;
    std::memcpy(&word, data, sizeof word);
    const enet_uint16 flags = ENET_NET_TO_HOST_16(word);
    if (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) return std::nullopt;
    const std::size_t at = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
    ENetProtocolConnect connect{};
    if (length < at + sizeof connect) return std::nullopt;
    std::memcpy(&connect, data + at, sizeof connect);
    if ((connect.header.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) return std::nullopt;
    return ConnectCommand{connect.connectID, ENET_NET_TO_HOST_32(connect.data)};
}

// Control ports held by streams of this process, so that a new session can
// wait for an ending one to let go of its port.
std::mutex heldPortsLock;
std::condition_variable heldPortsChanged;
std::multiset<std::uint16_t> heldPorts;

void holdPort(std::uint16_t port) {
    std::lock_guard lock(heldPortsLock);
    heldPorts.insert(port);
}

void releasePort(std::uint16_t port) {
    {
        std::lock_guard lock(heldPortsLock);
        if (auto it = heldPorts.find(port); it != heldPorts.end()) heldPorts.erase(it);
    }
    heldPortsChanged.notify_all();
}

// Waits until no stream of this process holds `port`; false when none held
// it to begin with or it is still held after `limit`.
bool waitForPortRelease(std::uint16_t port, std::chrono::milliseconds limit) {
    std::unique_lock lock(heldPortsLock);
    if (heldPorts.count(port) == 0) return false;
    return heldPortsChanged.wait_for(lock, limit, [&] { return heldPorts.count(port) == 0; });
}

}  // namespace

bool enetUsesMonotonicClock() {
    return enetSetupOnce().monotonic;
}

struct ControlStream::Impl {
    explicit Impl(ByteView key) : cipher(key) {}
    common::crypto::AesGcm cipher;
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    // The control thread's watch of the host's socket and its timer for the
    // next deadline.
    common::IoLoop::Watch socket;
    common::Timer deadline;
    // When the armed timer fires; none armed while unset.
    std::optional<std::chrono::steady_clock::time_point> armedFor;
    // The control thread, which alone services the host once started.
    common::SequenceChecker onLoop{common::SequenceChecker::detached};

    // The stream whose host the control thread is servicing.
    static thread_local ControlStream* servicing;

    // Peers whose handshake completed and that have not yet sent a sealed
    // frame, with the library time they connected at.
    std::map<ENetPeer*, enet_uint32> unproven;

    // Sees every datagram before the library does. Datagrams from anywhere
    // but the client's address are dropped here, so forged or foreign
    // handshakes get no slot and no answer; so are handshakes that present
    // other connect data than the session's (clients that send none present
    // 0, which is let in). A handshake from the client always finds a slot:
    // when all are taken, the oldest idle one goes, or a peer that has sent
    // nothing sealed since it connected long enough ago.
    static int intercept(ENetHost* host, ENetEvent*) {
        ControlStream* self = servicing;
        if (!self) return 0;
        if (!self->addressAllowed(host->receivedAddress.host)) {
            if (self->foreignDatagrams_.fetch_add(1) == 0) {
                Log::warn(kControlStreamCategory, "ignoring control datagrams from " + common::dottedIPv4(host->receivedAddress.host) +
                                         ", which is not the client");
            }
            return 1;
        }
        if (const auto connect = connectCommand(host->receivedData, host->receivedDataLength)) {
            if (!self->acceptsConnectData(connect->data)) {
                self->refuseHandshake(host->receivedAddress.host, connect->data);
                return 1;
            }
            self->impl_->makeRoom(host, host->receivedAddress, connect->connectID);
        }
        return 0;
    }

    void makeRoom(ENetHost* h, const ENetAddress& from, enet_uint32 connectID) {
        ENetPeer* oldest = nullptr;
        ENetPeer* silent = nullptr;
        const enet_uint32 now = enet_time_get();
        for (ENetPeer* p = h->peers; p < h->peers + h->peerCount; ++p) {
            if (p->state == ENET_PEER_STATE_DISCONNECTED) return;  // a free slot
            // A resent handshake of a peer that already has its slot.
            if (p->address.host == from.host && p->address.port == from.port && p->connectID == connectID) return;
            if (p == peer) continue;
            if (holdsSlotIdly(*p)) {
                if (!oldest || ENET_TIME_LESS(p->lastReceiveTime, oldest->lastReceiveTime)) oldest = p;
                continue;
            }
            const auto it = unproven.find(p);
            if (it == unproven.end() || ENET_TIME_DIFFERENCE(now, it->second) < kUnprovenMs) continue;
            if (!silent || ENET_TIME_LESS(it->second, unproven[silent])) silent = p;
        }
        ENetPeer* freed = oldest ? oldest : silent;
        if (!freed) return;
        unproven.erase(freed);
        enet_peer_reset(freed);
    }

    // Handshakes that are not completed soon are given up.
    void shortenHalfOpen() {
        for (ENetPeer* p = host->peers; p < host->peers + host->peerCount; ++p) {
            if (isHalfOpen(*p) && p->timeoutMaximum != kHalfOpenMs) enet_peer_timeout(p, 0, kHalfOpenMs, kHalfOpenMs);
        }
    }
};

thread_local ControlStream* ControlStream::Impl::servicing = nullptr;

ControlStream::ControlStream(std::uint16_t port, ByteView key, std::uint32_t connectData, Observer observer,
                             common::Clock& clock)
    : port_(port),
      connectData_(connectData),
      observer_(std::move(observer)),
      clock_(clock),
      impl_(std::make_unique<Impl>(key)),
      refusals_(kControlStreamCategory, clock, AddressLog::Limits{1, 10, std::chrono::seconds(60), 64}) {}

ControlStream::~ControlStream() {
    // Dropped without stop(): the loop ends first. Here on its own thread
    // (the last holder was one of its tasks) it ends once that task returns.
    impl_->socket.reset();
    impl_->deadline = {};
    loop_.reset();
    if (impl_->host) {
        enet_host_destroy(impl_->host);
        releasePort(port_);
    }
}

void ControlStream::expectClient(std::string_view address) {
    const auto text = common::ipv4Text(address);
    in_addr a{};
    expectedHost_ = text && ::inet_pton(AF_INET, text->c_str(), &a) == 1 ? expectedKnown | a.s_addr : 0;
}

bool ControlStream::acceptsConnectData(std::uint32_t data) const {
    return data == 0 || data == connectData_;
}

bool ControlStream::addressAllowed(std::uint32_t host) const {
    const std::uint64_t expected = expectedHost_.load(std::memory_order_relaxed);
    return expected == 0 || static_cast<std::uint32_t>(expected) == host;
}

common::Status ControlStream::open() {
    if (!initializeEnetOnce()) return HostError::controlBindFailed(port_).asStatus();
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = port_;
    ENetHost* host = enet_host_create(&address, kPeerCount, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
    // The session before this one may still be letting go of the port.
    while (!host && port_ != 0 && waitForPortRelease(port_, portReleaseWait)) {
        host = enet_host_create(&address, kPeerCount, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
    }
    if (!host) return HostError::controlBindFailed(port_).asStatus();
    holdPort(port_);
    host->intercept = &Impl::intercept;
    host->mtu = kMtu;
    host->maximumPacketSize = maxFrame;
    if (setsockopt(host->socket, IPPROTO_IP, IP_TOS, &kTos, sizeof kTos) != 0) {
        Log::warn(kControlStreamCategory, "could not mark control packets for low latency");
    }
    impl_->host = host;
    // Before the thread starts, which sees it; stop() and the destructor
    // come after start() returns.
    running_ = true;
    lastPing_ = clock_.now();
    return {};
}

common::Status ControlStream::start() {
    std::weak_ptr<ControlStream> weak = weak_from_this();
    if (weak.expired()) throw std::logic_error("ControlStream must be owned by a shared_ptr");
    if (auto opened = open(); !opened.ok()) return opened;
    auto loop = std::make_unique<common::IoLoop>("control");
    impl_->socket = loop->watch(impl_->host->socket, POLLIN, [weak](short) {
        if (auto self = weak.lock()) self->pump();
    });
    {
        std::lock_guard lock(lock_);
        loop_ = std::move(loop);
        // The first turn takes what was queued before and arms the timer.
        wakeLocked();
    }
    Log::info(kControlStreamCategory, "listening on UDP " + std::to_string(port_));
    return {};
}

common::Status ControlStream::startWithoutThreadForTesting() { return open(); }

void ControlStream::serviceForTesting() {
    if (!impl_->host) return;
    Impl::servicing = this;
    std::vector<Bytes> taken;
    takeOutbox(taken);
    turn(taken);
    Impl::servicing = nullptr;
}

void ControlStream::wakeLocked() {
    if (!loop_ || woken_) return;
    woken_ = true;
    loop_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pump();
    });
}

void ControlStream::pump() {
    TOLVANE_CHECK_SEQUENCE(impl_->onLoop);
    if (!impl_->host) return;
    std::vector<Bytes> taken;
    if (!takeOutbox(taken)) return;  // stopping: stop() closes the host
    Impl::servicing = this;
    turn(taken);
    Impl::servicing = nullptr;
    turns_.fetch_add(1, std::memory_order_relaxed);
    if (!impl_->host) return;
    common::TaskRunner* loop = common::TaskRunner::current();
    if (!loop) return;
    // A timer that fires no later than the next deadline is kept (firing
    // early costs one turn); arming anew on every turn would wake the
    // timer thread each time.
    const auto wait = nextDeadline();
    const auto due = std::chrono::steady_clock::now() + wait;
    if (impl_->armedFor && *impl_->armedFor <= due) return;
    impl_->armedFor = due;
    impl_->deadline = loop->postDelayed(wait, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->impl_->armedFor.reset();
            self->pump();
        }
    });
}

std::chrono::milliseconds ControlStream::nextDeadline() {
    const enet_uint32 now = enet_time_get();
    std::int64_t wait = kLongestWaitMs;
    const auto until = [&](enet_uint32 at) {
        wait = std::min<std::int64_t>(wait, static_cast<std::int32_t>(at - now));
    };
    ENetHost* host = impl_->host;
    for (ENetPeer* p = host->peers; p < host->peers + host->peerCount; ++p) {
        if (p->state == ENET_PEER_STATE_DISCONNECTED) continue;
        // What the library could not send yet (its window is full) goes
        // with the next acknowledgement, or is looked at again soon.
        if (!enet_list_empty(&p->acknowledgements) || !enet_list_empty(&p->outgoingCommands)) until(now + kBackloggedMs);
        // A reliable command unacknowledged: its retransmission (and the
        // peer's time-out) is due then. Otherwise a quiet peer is pinged.
        if (!enet_list_empty(&p->sentReliableCommands)) {
            until(p->nextTimeout);
        } else if (p->state == ENET_PEER_STATE_CONNECTED || p->state == ENET_PEER_STATE_DISCONNECT_LATER) {
            until(p->lastReceiveTime + p->pingInterval);
        }
    }
    if (const ENetPeer* current = impl_->peer) {
        if (!silent_ && current->lastReceiveTime != 0) until(current->lastReceiveTime + kSilenceMs + 1);
        if (!ended_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastPing_ + kPingLimit - clock_.now());
            wait = std::min<std::int64_t>(wait, left.count() + 1);
        }
    }
    return std::chrono::milliseconds(std::max<std::int64_t>(wait, 1));
}

void ControlStream::close() {
    TOLVANE_CHECK_SEQUENCE(impl_->onLoop);
    impl_->deadline = {};
    impl_->armedFor.reset();
    impl_->socket.reset();
    markDelivered();
    auto& host = impl_->host;
    auto& current = impl_->peer;
    if (host) {
        if (current) enet_peer_disconnect_now(current, 0);
        enet_host_flush(host);
        enet_host_destroy(host);
        releasePort(port_);
    }
    host = nullptr;
    current = nullptr;
}

void ControlStream::send(std::uint16_t type, ByteView payload) {
    if (payload.size() > maxPayload) {
        char hexType[8];
        std::snprintf(hexType, sizeof hexType, "%x", static_cast<unsigned>(type));
        Log::warn(kControlStreamCategory, std::string("message 0x") + hexType + " too long (" + std::to_string(payload.size()) +
                                 " bytes); dropped");
        return;
    }
    Bytes message(4 + payload.size());
    common::storeLE16(message.data(), type);
    common::storeLE16(message.data() + 2, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), message.begin() + 4);
    std::lock_guard lock(lock_);
    if (stopped_) return;  // nobody will ever take it
    outbox_.push_back(std::move(message));
    wakeLocked();
}

void ControlStream::stop(bool sendTermination, std::uint32_t code) {
    const auto keep = weak_from_this().lock();  // close() below runs on the stream
    std::unique_ptr<common::IoLoop> loop;
    {
        std::unique_lock lock(lock_);
        if (sendTermination) {
            Bytes message{0x09, 0x01, 0x04, 0x00, 0, 0, 0, 0};
            common::storeBE32(message.data() + 4, code);
            outbox_.push_back(std::move(message));
            wakeLocked();
            // Give the loop up to 0.1 s to seal and send it.
            drained_.wait_for(lock, 100ms, [this] { return !running_ || (outbox_.empty() && !sending_); });
        }
        running_ = false;
        stopped_ = true;
        outbox_.clear();
        loop = std::move(loop_);
    }
    if (!loop) return;
    if (loop->runsTasksInCurrentSequence()) {
        close();
        loop.reset();  // ends once the task under way returns
        return;
    }
    loop->post([this] { close(); });
    common::waitForPosted(*loop);
    loop.reset();
}

bool ControlStream::takeOutbox(std::vector<Bytes>& taken) {
    std::lock_guard lock(lock_);
    taken.swap(outbox_);
    outbox_.clear();
    woken_ = false;
    if (!taken.empty()) sending_ = true;
    return running_;
}

void ControlStream::markDelivered() {
    bool wasSending = false;
    {
        std::lock_guard lock(lock_);
        wasSending = std::exchange(sending_, false);
    }
    if (wasSending) drained_.notify_all();
}

std::array<std::uint8_t, 12> ControlStream::nonce(std::uint32_t seq, std::uint8_t direction) {
    std::array<std::uint8_t, 12> n{};
    common::storeLE32(n.data(), seq);
    n[10] = direction;
    n[11] = 'C';
    return n;
}

void ControlStream::sealAndSend(const Bytes& message) {
    if (sequenceUsedUp_) return;
    const std::uint32_t s = hostSeq_;
    // A GCM nonce must never repeat under one key: after the last
    // sequence number the stream seals nothing more.
    if (s == UINT32_MAX) {
        sequenceUsedUp_ = true;
    } else {
        ++hostSeq_;
    }
    Bytes frame(headerSize + message.size());
    common::storeLE16(frame.data(), 1);
    common::storeLE16(frame.data() + 2, static_cast<std::uint16_t>(message.size() + 20));
    common::storeLE32(frame.data() + 4, s);
    const auto n = nonce(s, kHostDirection);
    if (!impl_->cipher.seal(n, {}, message, frame.data() + headerSize, frame.data() + 8)) return;
    ENetPacket* packet = enet_packet_create(frame.data(), frame.size(), ENET_PACKET_FLAG_RELIABLE);
    if (!packet) return;
    if (enet_peer_send(impl_->peer, 0, packet) < 0) enet_packet_destroy(packet);
}

void ControlStream::refusePeer(ENetPeer* peer) {
    if (refusedPeers_.fetch_add(1) == 0) {
        Log::warn(kControlStreamCategory,
                  "refusing a control connection from " + peerAddressText(peer) + ", which is not the client");
    }
    enet_peer_disconnect_now(peer, 0);
}

void ControlStream::handle(ENetEvent& event) {
    ENetPeer*& current = impl_->peer;
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            // The library takes the MTU the client proposes; the host's
            // own datagrams stay within kMtu all the same.
            if (event.peer->mtu > kMtu) event.peer->mtu = kMtu;
            if (!acceptsConnectData(event.data)) {
                refuseHandshake(event.peer->address.host, event.data);
                enet_peer_disconnect_now(event.peer, 0);
            } else if (!addressAllowed(event.peer->address.host)) {
                refusePeer(event.peer);
            } else {
                impl_->unproven[event.peer] = enet_time_get();
            }
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            Bytes frame(event.packet->data, event.packet->data + event.packet->dataLength);
            enet_packet_destroy(event.packet);
            if (event.peer != current && !addressAllowed(event.peer->address.host)) {
                refusePeer(event.peer);
                break;
            }
            if (!receive(frame)) break;
            if (!impl_->host) break;  // stopped from one of the observer's calls: the peers are gone
            // A frame that opened is word from the peer, as the answer to a
            // ping is (the only thing the library itself counts): the
            // library pings only a peer it heard nothing from for the ping
            // interval, so a client that keeps talking is not pinged, and
            // its silence is timed from its last frame.
            event.peer->lastReceiveTime = impl_->host->serviceTime;
            if (event.peer == current) break;
            if (sequenceUsedUp_) {
                // Nothing more can be sealed for this stream.
                enet_peer_disconnect_later(event.peer, 0);
                break;
            }
            if (current) {
                Log::info(kControlStreamCategory, "new control connection replaces the old one");
                enet_peer_disconnect_now(current, 0);
            }
            current = event.peer;
            impl_->unproven.erase(current);
            enet_peer_timeout(current, 0, kPeerTimeoutMs, kPeerTimeoutMs);
            enet_peer_ping_interval(current, kPingIntervalMs);
            lastPing_ = clock_.now();
            Log::info(kControlStreamCategory, "client connected");
            break;
        }
        case ENET_EVENT_TYPE_DISCONNECT:
            impl_->unproven.erase(event.peer);
            if (event.peer == current) {
                current = nullptr;
                end("client disconnected", true);
            }
            break;
        case ENET_EVENT_TYPE_NONE:
            break;
    }
}

void ControlStream::turn(std::vector<Bytes>& taken) {
    auto& host = impl_->host;
    auto& current = impl_->peer;
    if (current) {
        for (const auto& message : taken) sealAndSend(message);
        enet_host_flush(host);
    }
    taken.clear();

    if (sequenceUsedUp_ && current) {
        // Let what was sealed arrive, then part.
        enet_peer_disconnect_later(current, 0);
        current = nullptr;
        end("control stream used up its sequence numbers", true);
    }

    ENetEvent event;
    while (host && enet_host_service(host, &event, 0) > 0) handle(event);
    if (host) impl_->shortenHalfOpen();

    // Messages count as delivered once the client has acknowledged
    // them (or there is nobody to deliver them to); stop() waits for that.
    if (!current ||
        (enet_list_empty(&current->sentReliableCommands) && enet_list_empty(&current->outgoingCommands))) {
        markDelivered();
    }

    if (current) {
        if (clock_.now() - lastPing_ > kPingLimit && !ended_) end("client stopped sending pings", true);
    }
    bool silent = false;
    int quietMs = 0;
    if (current) {
        const enet_uint32 t = current->lastReceiveTime;
        quietMs = static_cast<std::int32_t>(enet_time_get() - t);
        silent = t != 0 && quietMs > kSilenceMs;
    }
    if (silent && !silent_) {
        Log::warn(kControlStreamCategory,
                  "no word from the client for " + std::to_string(quietMs) + " ms; letting go of held keys");
        if (observer_.silence) observer_.silence();
    }
    silent_ = silent;
}

void ControlStream::countReplay(std::uint32_t seq) {
    if (replays_.fetch_add(1) == 0) {
        Log::warn(kControlStreamCategory, "ignoring a control message whose sequence number " + std::to_string(seq) +
                                 " was already used (a replay)");
    }
}

void ControlStream::refuseHandshake(std::uint32_t host, std::uint32_t data) {
    refusedHandshakes_.fetch_add(1);
    const std::string address = common::dottedIPv4(host);
    refusals_.warn(address, "refusing a control handshake from " + address + ": its connect data " +
                   std::to_string(data) + " is not the session's");
}

void ControlStream::countRejected(std::string_view line) {
    if (rejected_.fetch_add(1) == 0) Log::warn(kControlStreamCategory, line);
}

bool ControlStream::receive(ByteView frame) {
    if (frame.size() < 4 || frame[0] != 0x01 || frame[1] != 0x00) {
        countRejected("ignoring an unencrypted control message");
        return false;
    }
    const std::uint32_t s = frame.size() >= 8 ? common::loadLE32(frame.data() + 4) : 0;
    // Refuse a replay before spending any work on decryption.
    if (replay_.refuses(s)) {
        countReplay(s);
        return false;
    }
    if (frame.size() < headerSize + 4 || frame.size() > maxFrame) {
        countRejected("could not decrypt a control message; ignoring it");
        return false;
    }
    const auto n = nonce(s, kClientDirection);
    const ByteView ciphertext = frame.subspan(headerSize);
    Bytes plaintext(ciphertext.size());
    if (!impl_->cipher.open(n, {}, ciphertext, frame.data() + 8, plaintext.data())) {
        countRejected("could not decrypt a control message; ignoring it");
        return false;
    }
    if (!replay_.accept(s)) {
        countReplay(s);
        return false;
    }
    dispatch(plaintext);
    return true;
}

void ControlStream::end(const std::string& reason, bool dropped) {
    if (ended_) return;
    ended_ = true;
    Log::info(kControlStreamCategory, "session ended: " + reason);
    if (observer_.ended) observer_.ended(reason, dropped);
}

}  // namespace tolvane
