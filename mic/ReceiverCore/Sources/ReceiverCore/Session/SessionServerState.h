#pragma once
// The session server's state and its operations; private to the server's
// two source files (SessionServer.cpp: listener, connections, checks and
// Hellos; SessionServerSession.cpp: the session after its Welcome).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ReceiverCore/Session/HelloBudgets.h"
#include "ReceiverCore/Session/SessionServer.h"
#include "ReceiverCore/Session/UDPListener.h"
#include "ReceiverCore/Support/VXLLog.h"
#include "VXLProtocol/Messages.h"
#include "VXLProtocol/Opener.h"
#include "VXLProtocol/Sealer.h"
#include "common/SequenceChecker.h"
#include "common/SerialQueue.h"

namespace vxl {

// Carries start()'s ready callback; it runs at most once.
class OneShotReadyCallback {
public:
    explicit OneShotReadyCallback(std::function<void(std::optional<std::uint16_t>)> callback)
        : callback_(std::move(callback)) {}
    void fire(std::optional<std::uint16_t> port) {
        std::function<void(std::optional<std::uint16_t>)> cb;
        {
            std::lock_guard guard(lock_);
            cb.swap(callback_);
        }
        if (cb) cb(port);
    }

private:
    std::mutex lock_;
    std::function<void(std::optional<std::uint16_t>)> callback_;
};

// The one current session; made only by a Welcome.
struct ActiveSession {
    ActiveSession(const ClientID& clientID, std::uint64_t sessionID, Opener opener, Sealer sealer,
                  std::shared_ptr<PeerConnection> connection, std::string connectionKey,
                  std::optional<common::Bytes> bindOnConfirm, std::uint64_t startedAt)
        : clientID(clientID),
          sessionID(sessionID),
          opener(std::move(opener)),
          sealer(std::move(sealer)),
          connection(std::move(connection)),
          connectionKey(std::move(connectionKey)),
          bindOnConfirm(std::move(bindOnConfirm)),
          startedAt(startedAt),
          lastC2SActivity(startedAt) {}

    ClientID clientID;
    std::uint64_t sessionID;
    Opener opener;
    Sealer sealer;
    std::shared_ptr<PeerConnection> connection;
    std::string connectionKey;
    bool confirmed = false;
    std::optional<common::Bytes> bindOnConfirm;
    std::uint64_t startedAt;
    std::uint64_t lastC2SActivity;
    std::uint64_t bufferingSince = 0;
    common::Timer heartbeatTimer;
};

struct SessionServer::State : std::enable_shared_from_this<State> {
    State(Config config, std::shared_ptr<PairingManager> pairing, std::shared_ptr<Counters> counters,
          std::shared_ptr<LogSink> logSink, common::Clock& clock, common::Scheduler& scheduler, RandomSource random);

    // Fixed at construction.
    const Config config;
    const std::shared_ptr<PairingManager> pairing;
    const std::shared_ptr<Counters> counters;
    const std::shared_ptr<JitterBuffer> jitter;
    const std::shared_ptr<RenderPipeline> pipeline;
    const VXLLog log;
    common::Clock& clock;
    common::Scheduler& scheduler;
    const RandomSource random;

    // Network queue only.
    std::function<void(ReceiverState)> onStateChange;
    std::function<void()> onListenerFailure;
    std::unique_ptr<UDPListener> listener;
    std::uint64_t listenerGeneration = 0;
    std::map<std::string, std::shared_ptr<PeerConnection>> connections;
    std::vector<std::string> connectionOrder;
    ReceiverState machineState = ReceiverState::readyUnpaired;
    // The state the last "state:" line named; none before the first.
    std::optional<ReceiverState> loggedState;
    bool driverPresent = false;
    // The pump runs from start() to stop(), but its timer ticks only while
    // the pipeline expects audio (a tick does nothing otherwise), and the
    // housekeeping timer only while a session is active (likewise): between
    // sessions neither wakes the process.
    bool pumpRunning = false;
    common::Timer pumpTimer;
    common::Timer housekeepingTimer;
    // This second's Hello budgets, by sender network and address; the
    // launching client's address and those of paired clients seen lately
    // have their own.
    HelloBudgets helloBudgets;
    // When the last line about a sender over its budget went out (seconds
    // of uptime + 1; 0: never), and how many were held since.
    std::uint64_t helloLimitLoggedAt = 0;
    std::uint64_t helloLimitHeld = 0;
    // Counts a Hello over its sender's budget; logs at most a line a minute.
    void helloOverBudget(const std::string& key, const char* which);
    std::shared_ptr<ActiveSession> activeSession;
    common::SequenceChecker onNetwork{common::SequenceChecker::detached};  // networkQueue's work

    // Declared last: destroyed first, so their threads end while everything
    // their tasks touch still exists.
    common::SerialQueue pumpQueue;
    common::SerialQueue networkQueue;

    // Time on the injected monotonic clock.
    std::uint64_t uptimeMs() const;
    std::uint64_t uptimeSeconds() const;

    // Listener and connections (SessionServer.cpp).
    void start(const std::shared_ptr<OneShotReadyCallback>& ready);
    // Whether `generation` is the listener that is open now.
    bool isListener(std::uint64_t generation) const;
    void handleListenerFailure(std::uint64_t generation);
    void stop();
    void deliver(std::uint64_t generation, const PeerAddress& from, common::Bytes datagram);
    void adopt(const std::shared_ptr<PeerConnection>& connection, const std::string& key);
    void cancelConnection(const std::shared_ptr<PeerConnection>& connection, const std::string& key);
    void connectionEnded(const std::shared_ptr<PeerConnection>& connection, const std::string& key);
    void removeFromOrder(const std::string& key);
    void handleDatagram(common::ByteView datagram, const std::shared_ptr<PeerConnection>& connection,
                        const std::string& key);
    // This second's budget of the sender at `key` (address and port).
    HelloBudgets::Budget& helloBudget(const std::string& key);
    // Whether one more Hello-like datagram from `key` may cost a MAC.
    bool admitRaw(const std::string& key);
    void rejectUnsupportedVersion(common::ByteView datagram, const std::shared_ptr<PeerConnection>& connection,
                                  const std::string& key);
    void handleHello(common::ByteView datagram, const std::shared_ptr<PeerConnection>& connection,
                     const std::string& key);
    // The pairing secrets as read in one second of uptime; reset when they
    // may have changed (refreshPairingState, a bind) and before a Hello
    // that spent a budget is checked, which reads them afresh.
    struct Secrets {
        std::optional<common::Bytes> bound;
        std::optional<common::Bytes> pending;
        std::uint64_t second = 0;
    };
    std::optional<Secrets> secretsCache;
    const Secrets& recentSecrets();
    // A Hello checked against the bound secret, then the pending one.
    struct Authenticated {
        std::optional<HelloMessage> hello;
        common::Bytes secret;  // the one it verified with
        bool byPending = false;
        std::optional<RejectReason> reason;  // why not, when not
    };
    static Authenticated authenticate(common::ByteView datagram, const Secrets& secrets);
    void issueWelcome(const HelloMessage& hello, const common::Bytes& rootSecret,
                      std::optional<common::Bytes> bindOnConfirm, const std::shared_ptr<PeerConnection>& connection,
                      const std::string& key);
    void reject(RejectReason reason) { counters->countRejection(reason); }

    // The session (SessionServerSession.cpp).
    ReceiverState readyBySecrets() const;
    ReceiverState publishedState() const;
    void publishState();
    void teardownSession(ReceiverState to);
    void handleSealed(common::ByteView datagram);
    void confirmSession(ActiveSession& session);
    void insertAudio(const OpenedMessage& message);
    void maybeStartReceiving();
    void startPlayback();
    void scheduleHeartbeats(const std::shared_ptr<ActiveSession>& session);
    void startHousekeeping();
    void housekeep();
    void setDriverPresent(bool present);
    void refreshPairingState();
    void startPump();
    void armPump();
    void setLaunchingClient(std::optional<std::string> address);
    void pairedClientSeen(const std::string& address);
};

}  // namespace vxl
