#pragma once
// The receiving end of the microphone bridge. It listens on one UDP port,
// keeps one connection per laptop endpoint that sends to it, checks every
// datagram, authenticates Hellos against the pairing secrets, answers with a
// Welcome, Busy or Error and keeps at most one session. The session's sealed
// audio goes into the jitter buffer; a 10 ms pump moves it through the render
// pipeline into the output ring that the virtual microphone's output unit
// drains.
//
// States (published through onStateChange and the counters): DriverMissing
// whenever the output is not running; otherwise ReadyUnpaired or
// ReadyWaiting without a session (by whether a pairing secret exists),
// Authenticating after a Welcome, Buffering once the laptop's first
// authenticated audio or heartbeat confirmed the session, Receiving while
// the pump plays, and TimedOutWaiting after a confirmed session went silent.
//
// Threads: all server state belongs to the network queue
// ("com.ostrevane.sonoquill.network"); the pump ticks on the pump queue
// ("com.ostrevane.sonoquill.pump"). start(), setDriverPresent() and
// refreshPairingState() return at once; stop(), receiverState() and
// connectedClientShortHash() wait for the network queue and must not be
// called from it (which includes the callbacks).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ReceiverCore/Audio/JitterBuffer.h"
#include "ReceiverCore/Audio/RenderPipeline.h"
#include "ReceiverCore/Diagnostics/Counters.h"
#include "ReceiverCore/Diagnostics/ReceiverState.h"
#include "ReceiverCore/Pairing/PairingManager.h"
#include "ReceiverCore/Session/HelloBudgets.h"
#include "ReceiverCore/Session/UDPListener.h"
#include "ReceiverCore/Support/LogSink.h"
#include "VXLProtocol/VXL.h"
#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/Scheduler.h"

namespace vxl {

class SessionServer {
public:
    struct Config {
        std::uint16_t port = VXL::defaultPort;  // 0: any port
        bool bindLoopbackOnly = false;
        std::uint16_t heartbeatIntervalMs = VXL::heartbeatIntervalMs;
        std::uint16_t sessionTimeoutMs = VXL::sessionTimeoutMs;
        // Longest time a session may stay unconfirmed; 0 ends it at the first
        // housekeeping tick. Negative counts as 0.
        std::int64_t authenticatingLimitMs = 3000;
        // Longest buffering before playback starts; 0 starts it at the first
        // housekeeping tick. Negative counts as 0.
        std::int64_t bufferingLimitMs = 250;
        bool driftEnabled = true;
    };

    // Fills the bytes from a secure random source; false when it failed.
    using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

    static constexpr std::size_t maxTrackedConnections = 64;
    // Hellos (and other datagrams answered before a session exists) one
    // sender may have looked at per second, before and after their MAC is
    // checked; those of one address of it; and those of all senders
    // together. A network's and the total stop only addresses that have
    // already sent this second. A sender is a network (/24, /64); the
    // launching client's address and those where a paired client was seen
    // lately are senders of their own (HelloBudgets).
    static constexpr int maxRawHellosPerSecond = HelloBudgets::rawPerSecond;
    static constexpr int maxRawHellosPerAddressPerSecond = HelloBudgets::rawPerAddressPerSecond;
    static constexpr int maxVerifiedHellosPerSecond = HelloBudgets::verifiedPerSecond;
    static constexpr int maxRawHellosPerSecondInAll = HelloBudgets::rawPerSecondInAll;
    static constexpr int playbackStartSamples = 3840;
    // How long an address where a paired client was seen keeps a Hello
    // budget of its own.
    static constexpr common::Duration pairedClientTrust = std::chrono::minutes(10);

    // An empty random source means the system's.
    SessionServer(Config config, std::shared_ptr<PairingManager> pairing, std::shared_ptr<Counters> counters,
                  std::shared_ptr<LogSink> logSink, common::Clock& clock = common::systemClock(),
                  common::Scheduler& scheduler = common::systemScheduler(), RandomSource random = {});
    // Stops the server as stop() does, without calling the callbacks.
    ~SessionServer();
    SessionServer(const SessionServer&) = delete;
    SessionServer& operator=(const SessionServer&) = delete;

    // Brings up the listener and the pump; `ready` is called once with the
    // bound port, or with nothing when the listener could not start.
    void start(std::function<void(std::optional<std::uint16_t>)> ready = {});
    // Says goodbye to a confirmed session, ends it, the listener, every
    // connection and both 10 ms timers. The server may be started again.
    void stop();
    // Whether the virtual microphone's output is running.
    void setDriverPresent(bool present);
    // Re-reads the pairing secrets after new pairing links were issued.
    void refreshPairingState();
    // The address of the client that launched the streaming session (none:
    // nobody's): its Hellos draw on a budget no other sender shares.
    // Returns at once.
    void setLaunchingClient(std::optional<std::string> address);
    // A paired client was seen at `address` (its HTTPS requests): for
    // pairedClientTrust its Hellos draw on a budget no other sender shares,
    // before it launches a stream. Returns at once.
    void pairedClientSeen(std::string address);

    // Called on the network queue with every published state (also repeated
    // ones).
    void setOnStateChange(std::function<void(ReceiverState)> callback);
    // Called on the network queue when the listener cannot be created or
    // fails.
    void setOnListenerFailure(std::function<void()> callback);

    ReceiverState receiverState() const;
    // The launching client's address last set; none: nobody's.
    std::optional<std::string> launchingClient() const;
    // shortHash() of the active session's client id.
    std::optional<std::string> connectedClientShortHash() const;
    // The first 4 bytes of the data's SHA-256 digest in lower-case hex.
    static std::string shortHash(common::ByteView data);
    // The remote endpoints ("address:port") of the connections tracked now,
    // oldest first.
    std::vector<std::string> trackedConnections() const;

    Counters& counters() const;
    JitterBuffer& jitter() const;
    RenderPipeline& pipeline() const;
    // For the output side: the ring it drains and the gate it reads.
    std::shared_ptr<SPSCRing> ring() const;
    std::shared_ptr<AtomicU64> expectAudio() const;

    // Waits until the work already posted to the network queue and then to
    // the pump queue has run.
    void drain() const;

    // Hands datagrams to the started server as its listener does, in order,
    // and returns once each has been looked at (fuzzing: no receive thread
    // between the input and the checks). Answers go out on the listener's
    // socket to each sender.
    void receiveForTesting(const std::vector<std::pair<PeerAddress, common::Bytes>>& datagrams);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vxl
