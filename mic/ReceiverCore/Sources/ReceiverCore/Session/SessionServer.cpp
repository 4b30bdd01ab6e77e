/*
 * Runs the receiving end of the microphone session: it takes UDP datagrams, drops malformed ones
 * early, authenticates Hellos with the pairing secrets and answers with a Welcome, a Busy or an
 * Error. SessionServer is a thin face over State, and calls that change State are posted or synced
 * to the network queue, so its fields need no lock of their own. A Hello passes from deliver()
 * through handleDatagram() and handleHello() to issueWelcome(), which installs the single active
 * session. Posted tasks hold State weakly, since they may run after the server is gone.
 */
#include "ReceiverCore/Session/SessionServer.h"

#include <algorithm>

#include "ReceiverCore/Session/SessionServerState.h"
#include "VXLProtocol/Handshake.h"
#include "VXLProtocol/SessionKeys.h"
#include "common/Crypto.h"

namespace vxl {

namespace {

SessionServer::RandomSource systemRandom() {
    // The result is for sources that can fail; issueWelcome() drops the Hello when one returns
    // false.
    return [](std::span<std::uint8_t> out) {
        common::crypto::secureRandom(out);  // aborts rather than fail
        return true;
    };
}

// The address of a connection key ("192.0.2.7:50000" → "192.0.2.7",
// "[2001:db8::1]:50000" → "2001:db8::1").
std::string senderAddress(const std::string& key) {
    // The last colon is the one before the port; an IPv6 address has others inside its brackets.
    std::string address = key.substr(0, key.rfind(':'));
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    return address;
}

// The key of the hash that spreads many senders' networks over shared
// budgets; from the system, so that a scripted source stays the Welcome's.
std::uint64_t budgetKey() {
    std::array<std::uint8_t, 8> bytes{};
    common::crypto::secureRandom(bytes);
    return common::loadBE64(bytes.data());
}

bool isHostAcceptedFormat(const HelloMessage& h) {
    // Nothing is negotiated: one differing field, or any capability flag or reserved value that is
    // not zero, is enough to refuse the Hello.
    return h.sampleRate == VXL::sampleRate && h.codecID == VXL::codecPcmS16le && h.channels == VXL::channels &&
           h.frameCount == VXL::frameCount && h.capabilityFlags == 0 && h.reserved == 0;
}

}  // namespace

// The pipeline is made from `jitter` and `this->counters`, so both must be initialised before it;
// the parameter `counters` has been moved from by then. An empty `random` falls back to the
// system's source.
SessionServer::State::State(Config config, std::shared_ptr<PairingManager> pairing,
                            std::shared_ptr<Counters> counters, std::shared_ptr<LogSink> logSink,
                            common::Clock& clock, common::Scheduler& scheduler, RandomSource random)
    : config(config),
      pairing(std::move(pairing)),
      counters(std::move(counters)),
      jitter(std::make_shared<JitterBuffer>()),
      pipeline(std::make_shared<RenderPipeline>(jitter, this->counters, config.driftEnabled)),
      log("session", std::move(logSink)),
      clock(clock),
      scheduler(scheduler),
      random(random ? std::move(random) : systemRandom()),
      helloBudgets(budgetKey()),
      pumpQueue("com.ostrevane.sonoquill.pump", scheduler),
      networkQueue("com.ostrevane.sonoquill.network", scheduler) {}

// Counted on clock.now() and not on the wall clock, so setting the date does not disturb a
// session's times.
std::uint64_t SessionServer::State::uptimeMs() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
}

// Rounded down, so 1000 ms and 1999 ms both fall in second 1: a budget covers one such second, not
// a sliding window.
std::uint64_t SessionServer::State::uptimeSeconds() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
}

// ---- Listener ---------------------------------------------------------------

void SessionServer::State::start(const std::shared_ptr<OneShotReadyCallback>& ready) {
    // Starting twice keeps the running listener and just reports its port.
    if (listener) {
        ready->fire(listener->port());
        return;
    }
    int error = 0;
    auto fresh = UDPListener::create(config.bindLoopbackOnly, error);
    if (!fresh) {
        log.error("listener create failed");
        ready->fire(std::nullopt);
        if (onListenerFailure) onListenerFailure();
        return;
    }

    // The listener's thread hands each event to the network queue (while it
    // exists), where it is handled while the state exists and this listener
    // is still the current one.
    const std::uint64_t generation = ++listenerGeneration;
    const auto queue = networkQueue.anchor();
    const std::weak_ptr<State> weak = weak_from_this();
    UDPListener::Handlers handlers;
    handlers.datagram = [queue, weak, generation](const PeerAddress& from, common::Bytes datagram) {
        common::TaskRunner::postTo(queue, common::bindWeak(weak, [generation, from, d = std::move(datagram)](
                                                                     State* s) mutable {
                                       s->deliver(generation, from, std::move(d));
                                   }));
    };
    handlers.ready = [queue, weak, generation, ready](std::uint16_t port) {
        common::TaskRunner::postTo(queue, common::bindWeak(weak, [generation, ready, port](State* s) {
                                       if (!s->isListener(generation)) return;
                                       s->log.info("listener ready");
                                       ready->fire(port);
                                   }));
    };
    // A failure is told twice: to whoever called start(), as no port, and to the owner through
    // handleListenerFailure().
    handlers.failed = [queue, weak, generation, ready](int) {
        common::TaskRunner::postTo(queue, common::bindWeak(weak, [generation, ready](State* s) {
                                       if (!s->isListener(generation)) return;
                                       s->log.error("listener failed");
                                       ready->fire(std::nullopt);
                                       s->handleListenerFailure(generation);
                                   }));
    };

    // Stored before it is started, because isListener() turns events away while `listener` is
    // empty.
    listener = std::move(fresh);
    listener->start(config.port, std::move(handlers));
    startPump();
    // A session in progress has a state of its own, which must not be overwritten.
    if (!activeSession) machineState = readyBySecrets();
    publishState();
}

bool SessionServer::State::isListener(std::uint64_t generation) const {
    return generation == listenerGeneration && listener;
}

void SessionServer::State::handleListenerFailure(std::uint64_t generation) {
    if (!isListener(generation)) return;
    // Moving the listener out empties the member, so a second failure report from it finds
    // isListener() false, and a later start() can create a new one.
    auto failed = std::move(listener);
    failed->cancel();
    // cancelConnection() only posts the removal, so the map does not change while it is being
    // walked.
    for (auto& [key, connection] : connections) cancelConnection(connection, key);
    connections.clear();
    connectionOrder.clear();
    if (activeSession) teardownSession(readyBySecrets());
    if (onListenerFailure) onListenerFailure();
}

void SessionServer::State::stop() {
    // The goodbye has to go out first, while the session still has its sealer and the listener has
    // not been cancelled. A session that was never confirmed gets none.
    if (activeSession && activeSession->confirmed) {
        try {
            activeSession->connection->send(activeSession->sealer.sealGoodbye());
        } catch (const Sealer::SealError&) {
            // No goodbye then; the laptop's timeout ends its side.
        }
    }
    teardownSession(readyBySecrets());
    if (listener) {
        listener->cancel();
        listener.reset();
    }
    for (auto& [key, connection] : connections) cancelConnection(connection, key);
    connections.clear();
    pumpRunning = false;
    pumpTimer.cancel();
    housekeepingTimer.cancel();
}

// ---- Connections ------------------------------------------------------------

void SessionServer::State::deliver(std::uint64_t generation, const PeerAddress& from, common::Bytes datagram) {
    TOLVANE_CHECK_SEQUENCE(onNetwork);
    if (generation != listenerGeneration || !listener) return;  // from a listener that has ended
    const std::string key = from.key();
    std::shared_ptr<PeerConnection> connection;
    // A cancelled connection can stay in the map until its posted end has run; a datagram that
    // comes in between gets a new connection.
    if (auto it = connections.find(key); it != connections.end() && !it->second->isCancelled()) {
        connection = it->second;
    } else {
        connection = std::make_shared<PeerConnection>(listener->socket(), from);
        adopt(connection, key);
    }
    // An empty datagram still gets its sender tracked, but is neither counted nor parsed.
    if (!datagram.empty()) handleDatagram(datagram, connection, key);
}

void SessionServer::State::removeFromOrder(const std::string& key) { std::erase(connectionOrder, key); }

void SessionServer::State::adopt(const std::shared_ptr<PeerConnection>& connection, const std::string& key) {
    // The old connection's end, posted here, will find the new one under the key and leave
    // everything alone, so the old place in the order has to be removed now.
    if (auto it = connections.find(key); it != connections.end()) {
        cancelConnection(it->second, key);
        removeFromOrder(key);
    }
    connections[key] = connection;
    connectionOrder.push_back(key);

    // The oldest connection goes first, but the active session's is passed over, so many new
    // senders cannot push it out. If no other is left, the map is allowed to stay over the limit.
    while (connections.size() > maxTrackedConnections) {
        const std::string* sessionKey = activeSession ? &activeSession->connectionKey : nullptr;
        auto victim = std::find_if(connectionOrder.begin(), connectionOrder.end(),
                                   [&](const std::string& k) { return !sessionKey || k != *sessionKey; });
        if (victim == connectionOrder.end()) break;
        // A copy, because `victim` points into the very list from which removeFromOrder() erases.
        const std::string victimKey = *victim;
        if (auto it = connections.find(victimKey); it != connections.end()) {
            cancelConnection(it->second, victimKey);
            connections.erase(it);
        }
        removeFromOrder(victimKey);
    }
}

void SessionServer::State::cancelConnection(const std::shared_ptr<PeerConnection>& connection,
                                            const std::string& key) {
    if (!connection->cancel()) return;
    // The end is reported later, as the network layer reports a cancelled
    // connection's state.
    networkQueue.post(common::bindWeak(weak_from_this(),
                                       [connection, key](State* s) { s->connectionEnded(connection, key); }));
}

void SessionServer::State::connectionEnded(const std::shared_ptr<PeerConnection>& connection,
                                           const std::string& key) {
    // A newer connection may have taken the key meanwhile; it stays.
    auto it = connections.find(key);
    if (it != connections.end() && it->second != connection) return;
    // The key may be gone from the map already, as after stop(), which clears only the map; its
    // place in the order is removed all the same.
    if (it != connections.end()) connections.erase(it);
    removeFromOrder(key);
}

// ---- Checks on every datagram -----------------------------------------------

void SessionServer::State::handleDatagram(common::ByteView d, const std::shared_ptr<PeerConnection>& connection,
                                          const std::string& key) {
    counters->datagramsReceived.add(1);
    // The size checks must come first, since the magic comparison and the reads of d[4] and d[5]
    // check no bounds themselves.
    if (d.size() > VXL::maxDatagramSize) return reject(RejectReason::tooLong);
    if (d.size() < VXL::commonHeaderSize) return reject(RejectReason::tooShort);
    if (!std::equal(VXL::magic.begin(), VXL::magic.end(), d.begin())) return reject(RejectReason::badMagic);
    if (d[4] != VXL::version) {
        // Counted like the other rejects, but this one may also be answered, so that a peer of
        // another version can learn why it fails.
        reject(RejectReason::badVersion);
        rejectUnsupportedVersion(d, connection, key);
        return;
    }
    switch (d[5]) {
        case 3:
        case 4:
        // The sender is not passed on: a sealed datagram is judged by its content, not by the
        // address it came from.
        case 5: return handleSealed(d);
        case 1: return handleHello(d, connection, key);
        default: return reject(RejectReason::badType);
    }
}

// The reference points into tables that are emptied when the second changes, so use it at once and
// do not keep it.
HelloBudgets::Budget& SessionServer::State::helloBudget(const std::string& key) {
    return helloBudgets.budget(senderAddress(key), uptimeSeconds());
}

void SessionServer::State::setLaunchingClient(std::optional<std::string> address) {
    helloBudgets.reserve(std::move(address));
}

void SessionServer::State::pairedClientSeen(const std::string& address) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pairedClientTrust).count();
    // The end is exclusive: seen in second 100 with a trust of, say, 60 seconds, the address is
    // trusted up to and including second 159.
    helloBudgets.trust(address, uptimeSeconds() + std::uint64_t(seconds));
}

void SessionServer::State::helloOverBudget(const std::string& key, const char* which) {
    counters->hellosRateLimited.add(1);
    // One is added so that zero can mean that nothing has been logged yet, even in the first
    // second of uptime.
    const std::uint64_t now = uptimeSeconds() + 1;
    // One line a minute over all senders: after a line at 1, those up to 60 are only counted and
    // 61 is logged again, with the number held back.
    if (helloLimitLoggedAt != 0 && now - helloLimitLoggedAt < 60) {
        ++helloLimitHeld;
        return;
    }
    helloLimitLoggedAt = now;
    const std::string address = senderAddress(key);
    std::string line = std::string("dropping ") + which + " hellos from " + address;
    if (const std::string sender = helloBudgets.senderOf(address, uptimeSeconds()); sender != address) {
        line += " (" + sender + ")";
    }
    line += ": over that sender's budget for this second";
    if (helloLimitHeld) line += " (and " + std::to_string(helloLimitHeld) + " more since the last such line)";
    helloLimitHeld = 0;
    log.info(line);
}

bool SessionServer::State::admitRaw(const std::string& key) {
    return helloBudgets.admitRaw(senderAddress(key), uptimeSeconds());
}

void SessionServer::State::rejectUnsupportedVersion(common::ByteView d,
                                                    const std::shared_ptr<PeerConnection>& connection,
                                                    const std::string& key) {
    // The answer returns the 32 bytes at offset 8, where an Error to a parsed Hello carries the
    // client's nonce, so fewer than 8 + 32 = 40 bytes cannot be answered.
    if (d.size() < 40) return;
    // An answer costs a MAC and goes to an address nobody has verified, so
    // these answers share the per-second limit of Hello datagrams.
    if (!admitRaw(key)) return;
    // The datagram's MAC is not checked, so which secret the peer holds is unknown; the bound one
    // is taken first. With no secret there is nothing to make the answer's MAC with.
    auto secret = pairing->boundSecret();
    if (!secret) secret = pairing->pendingSecret();
    if (!secret) return;
    connection->send(Handshake::buildError(*secret, d.subspan(8, 32), VXL::errorReasonUnsupportedVersion));
    counters->errorsSent.add(1);
}

// ---- Hello ------------------------------------------------------------------

SessionServer::State::Authenticated SessionServer::State::authenticate(common::ByteView d, const Secrets& secrets) {
    // On return either `hello` and `secret` are set or `reason` is, and handleHello() relies on
    // that when it dereferences `reason`. The bound secret is tried first, so a Hello that matches
    // it is never marked as pending. If both fail, the reason from the pending one stands.
    Authenticated out;
    if (secrets.bound) {
        auto r = Handshake::parseHello(*secrets.bound, d);
        if (r.isAccepted()) {
            out.hello = r.value();
            out.secret = *secrets.bound;
            return out;
        }
        out.reason = r.reason();
    }
    if (secrets.pending) {
        auto r = Handshake::parseHello(*secrets.pending, d);
        if (r.isAccepted()) {
            out.hello = r.value();
            out.secret = *secrets.pending;
            out.byPending = true;
            // Clears the reason left behind by the failed try with the bound secret.
            out.reason.reset();
            return out;
        }
        out.reason = r.reason();
    }
    // Reached without a reason only when there was no secret to try.
    if (!out.reason) out.reason = RejectReason::badMac;
    return out;
}

// Reads the pairing again when the second has changed or the cache was reset. The reference points
// into the cache, so it holds only until the next reset or refresh.
const SessionServer::State::Secrets& SessionServer::State::recentSecrets() {
    const std::uint64_t second = uptimeSeconds();
    if (!secretsCache || secretsCache->second != second) {
        secretsCache = Secrets{pairing->boundSecret(), pairing->pendingSecret(), second};
    }
    return *secretsCache;
}

void SessionServer::State::handleHello(common::ByteView d, const std::shared_ptr<PeerConnection>& connection,
                                       const std::string& key) {
    counters->hellosReceived.add(1);
    // A paired or launching laptop's address is one a stranger may send
    // from too: its Hellos are checked before any budget is spent, so a
    // flood of made-up ones there spends only its own failures' budget and
    // the laptop's own is always answered. A check costs a MAC per secret
    // (the secrets read at most once a second); only what fails it goes on
    // to the budgets.
    Authenticated checked;
    if (helloBudgets.isTrusted(senderAddress(key), uptimeSeconds())) checked = authenticate(d, recentSecrets());
    // Empty for an untrusted sender, who has not been checked yet, as well as for a trusted one
    // whose check failed; both now pay from the raw budget.
    if (!checked.hello) {
        if (!admitRaw(key)) {  // before any MAC is computed
            helloOverBudget(key, "unverified");
            return;
        }
        // The cached secrets may date from before a pairing begun in this same second, so the
        // pairing is read afresh before the Hello is judged.
        secretsCache.reset();
        const Secrets& secrets = recentSecrets();
        if (!secrets.bound && !secrets.pending) {
            // Having no secret can mean that the pending one has just expired, so the state is
            // published again.
            publishState();
            return reject(RejectReason::badMac);
        }
        checked = authenticate(d, secrets);
        if (!checked.hello) return reject(*checked.reason);
    }
    const std::optional<HelloMessage>& hello = checked.hello;
    const bool byPending = checked.byPending;
    const common::Bytes& secret = checked.secret;
    // Uses the secret that verified the Hello, and the Hello's own nonce, so the client can check
    // the Error and match it to its request.
    auto replyError = [&](std::uint16_t reason) {
        connection->send(Handshake::buildError(secret, hello->clientNonce, reason));
        counters->errorsSent.add(1);
    };

    // Admission of verified Hellos, per sender (see HelloBudgets).
    HelloBudgets::Budget& budget = helloBudget(key);
    // With a limit of 5, the first five verified Hellos of a second pass, the sixth gets the
    // single Error and the rest get silence. Hellos from trusted addresses that skipped the raw
    // budget are counted here too.
    if (++budget.verified > maxVerifiedHellosPerSecond) {
        helloOverBudget(key, "verified");
        if (budget.errorSent) return;
        budget.errorSent = true;
        return replyError(VXL::errorReasonRateLimited);
    }

    if (!isHostAcceptedFormat(*hello)) {
        reject(RejectReason::badFormat);
        return replyError(VXL::errorReasonUnsupportedFormat);
    }

    // Without the driver the Hello gets no answer at all; only the state is published.
    if (!driverPresent) return publishState();

    if (activeSession) {
        // Another client is told that the receiver is busy and the running session stays. The same
        // client, for instance after a restart, replaces its own session.
        if (activeSession->clientID != hello->clientID) {
            connection->send(Handshake::buildBusy(secret, hello->clientNonce, VXL::busyReasonSessionActive));
            counters->busySent.add(1);
            return;
        }
        counters->sessionsReplaced.add(1);
        teardownSession(ReceiverState::readyWaiting);
    }

    // The second `secret` is the one to bind on confirmation: nothing is bound yet, so a client
    // that never completes the handshake leaves the stored pairing unchanged.
    if (byPending) return issueWelcome(*hello, secret, secret, connection, key);

    // Knowing the bound secret is not enough; the client ID must also equal the stored one. If no
    // ID is stored, the Hello is refused as well.
    const auto boundClient = pairing->boundClientID();
    if (boundClient && std::equal(boundClient->begin(), boundClient->end(), hello->clientID.begin(),
                                  hello->clientID.end()))
        return issueWelcome(*hello, secret, std::nullopt, connection, key);
    replyError(VXL::errorReasonPairingNotActive);
}

void SessionServer::State::issueWelcome(const HelloMessage& hello, const common::Bytes& rootSecret,
                                        std::optional<common::Bytes> bindOnConfirm,
                                        const std::shared_ptr<PeerConnection>& connection, const std::string& key) {
    Nonce32 serverNonce{};
    // `ok` is carried through the draws below, so after one failure no further random bytes are
    // asked for.
    bool ok = random(serverNonce);

    std::uint64_t sessionID = 0;
    std::array<std::uint8_t, 8> idBytes{};
    // Zero is not accepted as a session ID and is drawn again.
    while (ok && sessionID == 0) {
        ok = random(idBytes);
        sessionID = common::loadBE64(idBytes.data());
    }

    std::array<std::uint8_t, 8> prefixes{};
    NoncePrefix c2s{}, s2c{};
    if (ok) {
        ok = random(prefixes);
        // The first four bytes are the prefix from client to server, the last four the one back.
        // Should they be equal, the first is drawn again until the two differ.
        std::copy(prefixes.begin(), prefixes.begin() + 4, c2s.begin());
        std::copy(prefixes.begin() + 4, prefixes.end(), s2c.begin());
        while (ok && c2s == s2c) ok = random(c2s);
    }
    // No new session has been installed at this point, so giving up leaves nothing half made.
    if (!ok) {
        log.error("random generation failed; dropping HELLO");
        return;
    }

    // Both nonces and the session ID go into the keys, so a client that connects again with the
    // same secret gets different ones.
    const SessionKeys keys = SessionKeys::derive(rootSecret, hello.clientNonce, serverNonce, sessionID);
    const common::Bytes welcome = Handshake::buildWelcome(
        rootSecret, hello.clientNonce, serverNonce, sessionID, c2s, s2c, VXL::sampleRate, VXL::codecPcmS16le,
        VXL::channels, VXL::frameCount, config.heartbeatIntervalMs, config.sessionTimeoutMs);

    const std::uint64_t now = uptimeMs();
    // The session keeps the connection the Hello came in on, and its key, by which adopt() spares
    // it when connections are dropped.
    auto session = std::make_shared<ActiveSession>(hello.clientID, sessionID, Opener(keys.clientToServer, c2s, sessionID),
                                                   Sealer(keys.serverToClient, s2c, sessionID, 1), connection, key,
                                                   std::move(bindOnConfirm), now);
    activeSession = session;

    counters->sessionsStarted.add(1);
    connection->send(welcome);
    counters->welcomesSent.add(1);

    // The session counts as authenticating, not as running, until the client has confirmed it.
    machineState = ReceiverState::authenticating;
    publishState();
    startHousekeeping();
    scheduleHeartbeats(session);
}

// ---- Public face ------------------------------------------------------------

SessionServer::SessionServer(Config config, std::shared_ptr<PairingManager> pairing,
                             std::shared_ptr<Counters> counters, std::shared_ptr<LogSink> logSink,
                             common::Clock& clock, common::Scheduler& scheduler, RandomSource random)
    : state_(std::make_shared<State>(config, std::move(pairing), std::move(counters), std::move(logSink), clock,
                                     scheduler, std::move(random))) {
    // Gives the shared counters a state at once, before any task has run on the network queue.
    state_->counters->setState(ReceiverState::driverMissing);
}

SessionServer::~SessionServer() {
    // The owner is going away: the final state reaches nobody.
    state_->networkQueue.sync([s = state_.get()] {
        s->onStateChange = nullptr;
        s->onListenerFailure = nullptr;
        s->stop();
    });
}

void SessionServer::start(std::function<void(std::optional<std::uint16_t>)> ready) {
    auto oneShot = std::make_shared<OneShotReadyCallback>(std::move(ready));
    // Returns before the listener exists; success or failure is reported later through `ready`, on
    // the network queue.
    state_->networkQueue.post(
        common::bindWeak(std::weak_ptr<State>(state_), [oneShot](State* s) { s->start(oneShot); }));
}

void SessionServer::stop() {
    // Waits, so the listener has been cancelled by the time this returns.
    state_->networkQueue.sync([s = state_.get()] { s->stop(); });
}

void SessionServer::setDriverPresent(bool present) {
    state_->networkQueue.post(
        common::bindWeak(std::weak_ptr<State>(state_), [present](State* s) { s->setDriverPresent(present); }));
}

void SessionServer::setLaunchingClient(std::optional<std::string> address) {
    state_->networkQueue.post(common::bindWeak(std::weak_ptr<State>(state_), [a = std::move(address)](State* s) {
        s->setLaunchingClient(a);
    }));
}

void SessionServer::pairedClientSeen(std::string address) {
    state_->networkQueue.post(common::bindWeak(std::weak_ptr<State>(state_), [a = std::move(address)](State* s) {
        s->pairedClientSeen(a);
    }));
}

void SessionServer::refreshPairingState() {
    state_->networkQueue.post(common::bindWeak(std::weak_ptr<State>(state_), &State::refreshPairingState));
}

void SessionServer::setOnStateChange(std::function<void(ReceiverState)> callback) {
    // Capturing by reference is fine because sync() ends before the parameter does. Once it
    // returns, tasks on the network queue see the new callback.
    state_->networkQueue.sync([&] { state_->onStateChange = std::move(callback); });
}

void SessionServer::setOnListenerFailure(std::function<void()> callback) {
    state_->networkQueue.sync([&] { state_->onListenerFailure = std::move(callback); });
}

ReceiverState SessionServer::receiverState() const {
    return state_->networkQueue.syncResult([&] { return state_->publishedState(); });
}

std::optional<std::string> SessionServer::launchingClient() const {
    // The lambda returns by value, so the address is copied on the network queue and the caller
    // holds no reference into State.
    return state_->networkQueue.syncResult([&] { return state_->helloBudgets.reserved(); });
}

std::optional<std::string> SessionServer::connectedClientShortHash() const {
    return state_->networkQueue.syncResult([&]() -> std::optional<std::string> {
        if (!state_->activeSession) return std::nullopt;
        return shortHash(state_->activeSession->clientID);
    });
}

std::string SessionServer::shortHash(common::ByteView data) {
    const auto digest = common::crypto::sha256(data);
    // Four bytes of the digest make eight hex digits: enough to tell clients apart in a display
    // without showing the ID itself.
    return common::hex(common::ByteView(digest).first(4));
}

std::vector<std::string> SessionServer::trackedConnections() const {
    return state_->networkQueue.syncResult([&] {
        std::vector<std::string> keys;
        // The order list can briefly hold keys whose connections have left the map, as after
        // stop(), so it is filtered against the map and repeated keys are skipped.
        for (const auto& key : state_->connectionOrder)
            if (state_->connections.count(key) && std::find(keys.begin(), keys.end(), key) == keys.end())
                keys.push_back(key);
        return keys;
    });
}

Counters& SessionServer::counters() const { return *state_->counters; }
JitterBuffer& SessionServer::jitter() const { return *state_->jitter; }
RenderPipeline& SessionServer::pipeline() const { return *state_->pipeline; }
// Shared ownership: whoever holds the ring keeps it alive even after the server is gone.
std::shared_ptr<SPSCRing> SessionServer::ring() const { return state_->pipeline->sharedRing(); }
std::shared_ptr<AtomicU64> SessionServer::expectAudio() const { return state_->pipeline->sharedExpectAudio(); }

void SessionServer::drain() const {
    // The network queue is emptied first, so that pump work posted by its tasks is waited for as
    // well.
    state_->networkQueue.sync([] {});
    state_->pumpQueue.sync([] {});
}

void SessionServer::receiveForTesting(const std::vector<std::pair<PeerAddress, common::Bytes>>& datagrams) {
    state_->networkQueue.sync([&] {
        // The whole batch runs as one task, so no other work on the network queue comes in
        // between. The current generation is passed, but deliver() still drops everything if there
        // is no listener.
        for (const auto& [from, datagram] : datagrams) state_->deliver(state_->listenerGeneration, from, datagram);
    });
}

}  // namespace vxl
