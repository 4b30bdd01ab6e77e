#pragma once
// The host's end of a session's control channel: an ENet host on UDP that
// accepts one client peer, exchanges frames sealed with AES-128-GCM under the
// session key, and turns the client's messages into calls on its callbacks.
//
// Threads: the "control" thread (a common::IoLoop) watches the ENet host's
// socket, services the host whenever a datagram arrives or one of the
// library's own deadlines (a retransmission, a ping) or the stream's (the
// client's silence, the 15 s rule) comes due, opens every frame and calls
// every callback, one at a time, in message order. It sleeps otherwise.
// Other threads only call send() (which appends to the outbox and wakes the
// thread, so the message leaves at once) and stop().
//
// Time: in a program that holds a control stream, the ENet library keeps
// its time by the monotonic clock (ControlStream.cpp gives it its
// enet_time_get() and enet_time_set()), so a step of the system clock times
// out no peer. A library that binds its own calls within itself keeps the
// time of day instead; the first stream started finds that out and warns
// once (enetUsesMonotonicClock()).
//
// Frame (one reliable ENet packet on channel 0, little-endian):
//   u16 kind (1) | u16 length of the rest | u32 sequence | 16-byte tag | ciphertext
// Nonce: u32 sequence (LE), six zero bytes, direction ('H' host-to-client,
// 'C' client-to-host), 'C'. No additional authenticated data.
// Plaintext message: u16 type | u16 payload length | payload (both LE).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostCore/Core/AddressLog.h"
#include "HostCore/Core/ControlType.h"
#include "HostCore/Core/ServerTLS.h"
#include "HostCore/Media/QualityReport.h"
#include "HostCore/Streaming/InputEvent.h"
#include "HostCore/Streaming/ReplayWindow.h"
#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/Status.h"

struct _ENetEvent;
struct _ENetPeer;

namespace common {
class IoLoop;
}

namespace tolvane {

// What the control stream tells its owner. Every call runs on the control
// thread, one at a time, in message order; an empty one is not called.
struct ControlStreamObserver {
    // The client's "start".
    std::function<void()> start;
    // The client asked for a keyframe, or reported lost frames.
    std::function<void()> keyframeRequest;
    std::function<void(const InputEvent&)> input;
    std::function<void(const QualityReport&)> qualityReport;
    std::function<void(common::ByteView payload)> clipboard;
    // A message of the companion client's range (0x52xx).
    std::function<void(std::uint16_t type, common::ByteView payload)> extension;
    // Once, when the stream ends; `dropped`: the client went away unannounced.
    std::function<void(const std::string& reason, bool dropped)> ended;
    // The client has sent nothing for more than 500 ms.
    std::function<void()> silence;
};

// Whether the ENet library reads its time through ControlStream.cpp's
// enet_time_get() (the monotonic clock), as found once per process with a
// throwaway host; false also when ENet could not be initialised.
bool enetUsesMonotonicClock();

// Must be owned by a std::shared_ptr: the control thread holds the stream
// weakly. A started stream is ended by stop(); one dropped without it ends
// its thread and its host when it goes.
class ControlStream : public std::enable_shared_from_this<ControlStream> {
public:
    // The largest payload the host sends: 20 + 4 + payload fits the frame's
    // 16-bit length field.
    static constexpr std::size_t maxPayload = 65511;
    // The largest frame taken from the client: header, tag and a message
    // whose payload fills its 16-bit length.
    static constexpr std::size_t maxFrame = 24 + 4 + 65535;
    static constexpr std::size_t headerSize = 24;

    using Observer = ControlStreamObserver;

    ControlStream(std::uint16_t port, common::ByteView key, std::uint32_t connectData, Observer observer,
                  common::Clock& clock = common::systemClock());
    ~ControlStream();
    ControlStream(const ControlStream&) = delete;
    ControlStream& operator=(const ControlStream&) = delete;

    // Only peers at this address are accepted (a leading "::ffff:" is
    // dropped); text that is not an IPv4 address accepts any address. With
    // an address, datagrams from anywhere else are dropped before the
    // library sees them, so they cannot take a connection slot.
    void expectClient(std::string_view address);

    // Binds 0.0.0.0:port and starts the "control" thread. A port still held
    // by an ending stream of this process is waited for, up to
    // portReleaseWait. HostError::controlBindFailed's status when the port
    // cannot be bound; no thread runs then.
    common::Status start();

    // How long start() waits for an ending stream to let go of the port.
    static constexpr std::chrono::milliseconds portReleaseWait{3000};
    // A peer whose handshake does not complete is given up this soon.
    static constexpr std::chrono::milliseconds halfOpenTimeout{2000};
    // Connection slots of the ENet host.
    static constexpr std::size_t peerSlots = 4;
    // A peer that completed its handshake but has sent no sealed frame this
    // long after gives its slot to a new handshake when none is free.
    static constexpr std::chrono::milliseconds unprovenTimeout{2000};

    // Any thread. Queues one message for the control thread; a payload over
    // maxPayload bytes is logged and dropped.
    void send(std::uint16_t type, common::ByteView payload);

    // Any thread but the control thread. Optionally queues the termination
    // message (0x0109, the code big-endian) and gives the loop up to 0.1 s to
    // deliver it (less once the client has acknowledged it); then ends the
    // loop and waits for the thread.
    void stop(bool sendTermination, std::uint32_t code = 0);

    std::uint16_t port() const { return port_; }

    // Counters, readable from any thread.
    std::uint64_t replays() const { return replays_.load(); }
    std::uint64_t rejected() const { return rejected_.load(); }
    std::uint64_t refusedPeers() const { return refusedPeers_.load(); }
    // Handshakes refused because their connect data was neither the
    // session's nor 0 (a client that sends none); they never take a slot.
    std::uint64_t refusedHandshakes() const { return refusedHandshakes_.load(); }
    // Datagrams dropped because they came from another address than the
    // client's.
    std::uint64_t foreignDatagrams() const { return foreignDatagrams_.load(); }
    // How often the control thread has serviced the host since start().
    std::uint64_t serviceTurns() const { return turns_.load(); }

    // Checks, opens and dispatches one received frame; true when accepted.
    // Runs on the control thread; a stream that has not been started may be
    // fed frames directly (tests, fuzzing).
    bool receive(common::ByteView frame);

    // The input event of a whole plaintext input message (0x0206), or nothing.
    static std::optional<InputEvent> parseInput(common::ByteView message);
    static std::array<std::uint8_t, 12> nonce(std::uint32_t seq, std::uint8_t direction);

    // Moves the next host sequence number, before start(); lets tests reach
    // the end of the sequence space.
    void setNextSequenceForTesting(std::uint32_t seq) { hostSeq_ = seq; }

    // Binds the port as start() does but starts no thread: the caller drives
    // the stream with serviceForTesting(), one turn of the control loop at a
    // time, without waiting (fuzzing). Not to be mixed with start().
    common::Status startWithoutThreadForTesting();
    // One turn of the control loop on the calling thread: seals what was
    // sent, takes every datagram already received, handles its events.
    void serviceForTesting();

private:
    struct Impl;

    // Binds the port and makes the ENet host; throws as start() does.
    common::Status open();
    // On the control thread: seals what is queued, services the host and
    // arms the timer for the next deadline.
    void pump();
    // The time until the next deadline of the library's or the stream's.
    std::chrono::milliseconds nextDeadline();
    // On the control thread, at the end: says goodbye to the peer and
    // destroys the host.
    void close();
    // Under lock_: wakes the control thread to take the outbox, unless a
    // wake is already on its way.
    void wakeLocked();
    // One turn of the loop: seals the messages taken from the outbox,
    // services the host (without waiting) and handles its events.
    void turn(std::vector<common::Bytes>& taken);
    void handle(::_ENetEvent& event);
    void sealAndSend(const common::Bytes& message);
    void refusePeer(::_ENetPeer* peer);
    bool takeOutbox(std::vector<common::Bytes>& taken);
    // Marks what was taken from the outbox as delivered and wakes stop().
    void markDelivered();
    void dispatch(common::ByteView message);
    void end(const std::string& reason, bool dropped);
    void countReplay(std::uint32_t seq);
    void countRejected(std::string_view line);
    // Counts and logs (at most once a minute) a handshake with the wrong
    // connect data from `host` (network order).
    void refuseHandshake(std::uint32_t host, std::uint32_t data);

    const std::uint16_t port_;
    const std::uint32_t connectData_;
    const Observer observer_;
    common::Clock& clock_;
    std::unique_ptr<Impl> impl_;  // cipher and ENet state

    // Guards what the control thread and the senders share: the outbox, the
    // loop and the loop's state that stop() waits on.
    std::mutex lock_;
    std::unique_ptr<common::IoLoop> loop_;
    std::condition_variable drained_;
    std::vector<common::Bytes> outbox_;
    bool running_ = false;  // set by start() before the thread starts
    bool stopped_ = false;
    bool sending_ = false;  // taken from the outbox but not yet acknowledged
    bool woken_ = false;    // a pump is posted and has not taken the outbox yet

    // Control thread only.
    std::uint32_t hostSeq_ = 0;
    bool sequenceUsedUp_ = false;
    ReplayWindow replay_;
    common::SteadyTime lastPing_{};
    bool ended_ = false;
    bool silent_ = false;

    std::atomic<std::uint64_t> replays_{0};
    std::atomic<std::uint64_t> rejected_{0};
    std::atomic<std::uint64_t> refusedPeers_{0};
    std::atomic<std::uint64_t> refusedHandshakes_{0};
    // Handshakes refused: a line a minute per address.
    AddressLog refusals_;
    std::atomic<std::uint64_t> foreignDatagrams_{0};
    std::atomic<std::uint64_t> turns_{0};
    // The client's IPv4 address in network order, with expectedKnown set;
    // 0 accepts any address.
    static constexpr std::uint64_t expectedKnown = std::uint64_t{1} << 32;
    std::atomic<std::uint64_t> expectedHost_{0};
    // Whether a peer at `host` (network order) may talk to this stream.
    bool addressAllowed(std::uint32_t host) const;
    // Whether a handshake presenting `data` may take a slot: the session's
    // connect data, or 0 from a client that sends none. Such a peer still
    // proves itself only by sealing a frame under the session key.
    bool acceptsConnectData(std::uint32_t data) const;
};

}  // namespace tolvane
