// The session server after a Welcome: sealed datagrams, confirmation and the
// binding of a pending pairing, buffering and the start of playback,
// heartbeats, the 10 ms housekeeping, teardown, the host's two inputs, the
// pump, and the publication of the state.

#include <array>

#include "ReceiverCore/Session/SessionServerState.h"
#include "common/TaskRunner.h"

namespace vxl {

using namespace std::chrono_literals;

// ---- State ------------------------------------------------------------------

ReceiverState SessionServer::State::readyBySecrets() const {
    return pairing->hasAnySecret() ? ReceiverState::readyWaiting : ReceiverState::readyUnpaired;
}

// A missing output only masks machineState here and never overwrites it.
ReceiverState SessionServer::State::publishedState() const {
    return driverPresent ? machineState : ReceiverState::driverMissing;
}

// Without a session the ready state is worked out afresh from the secrets, so a caller need not
// pass the exact one: a goodbye asks for readyWaiting but yields readyUnpaired when no secret
// exists. Only timedOutWaiting survives as it was set.
void SessionServer::State::publishState() {
    ReceiverState s = machineState;
    if (!activeSession && s != ReceiverState::timedOutWaiting) {
        s = readyBySecrets();
        machineState = s;
    }
    const ReceiverState published = driverPresent ? s : ReceiverState::driverMissing;
    counters->setState(published);
    // A line when the state changes: a Hello that leaves it as it was (a
    // stranger's, say) writes none.
    if (published != loggedState) log.info("state: " + std::string(rawValue(published)));
    loggedState = published;
    if (onStateChange) onStateChange(published);
}

// The gate closes before the timers are cancelled, so a tick that still gets to run finds 0 and
// leaves the pipeline alone. The session must be gone before publishState(), which adjusts `to`
// only when none is active.
void SessionServer::State::teardownSession(ReceiverState to) {
    pipeline->expectAudio().setValue(0);  // the pump stops ticking the pipeline
    pumpTimer.cancel();
    housekeepingTimer.cancel();  // nothing to keep without a session
    if (activeSession) {
        activeSession->heartbeatTimer.cancel();
        activeSession.reset();
    }
    // A tick already running finishes first; none runs during the reset.
    const bool consumerStopped = !driverPresent;
    // Runs on the pump queue and waits, so the flush and the reset cannot overlap a tick; waiting
    // also keeps the captured references valid.
    pumpQueue.sync([&] {
        jitter->flush();
        pipeline->resetForSessionChange(consumerStopped);
    });
    machineState = to;
    publishState();
}

// ---- Sealed datagrams -------------------------------------------------------

void SessionServer::State::handleSealed(common::ByteView datagram) {
    if (!activeSession) {
        counters->droppedNoSession.add(1);
        return;
    }
    // Holds the session until this function returns, even when the goodbye branch resets
    // activeSession.
    const std::shared_ptr<ActiveSession> session = activeSession;
    const OpenResult result = session->opener.open(datagram);
    // Rejected datagrams stop here, so they neither refresh lastC2SActivity nor confirm the
    // session.
    if (!result.isAccepted()) return reject(*result.reason());
    const OpenedMessage& message = *result.message();

    counters->packetsAuthenticated.add(1);
    session->lastC2SActivity = uptimeMs();

    // Comes before the switch so that the first audio frame already finds the buffering state. A
    // goodbye must not confirm, or a session that only says goodbye would bind its pending
    // pairing.
    if (!session->confirmed && message.type != MessageType::goodbye) confirmSession(*session);

    switch (message.type) {
        case MessageType::goodbye:
            counters->goodbyesReceived.add(1);
            log.info("goodbye received; tearing down session");
            teardownSession(ReceiverState::readyWaiting);
            break;
        case MessageType::heartbeat: counters->heartbeatsReceived.add(1); break;
        case MessageType::audio:
            counters->audioFramesReceived.add(1);
            if (message.muted) counters->mutedFramesReceived.add(1);
            insertAudio(message);
            maybeStartReceiving();
            break;
        default: break;
    }
}

void SessionServer::State::confirmSession(ActiveSession& session) {
    session.confirmed = true;
    session.bufferingSince = uptimeMs();
    counters->sessionsConfirmed.add(1);
    if (auto secret = std::move(session.bindOnConfirm)) {
        session.bindOnConfirm.reset();
        // A failed bind is only logged: the session moves on to buffering either way. The cache is
        // dropped first, so it is empty even if bind() throws.
        try {
            secretsCache.reset();
            pairing->bind(session.clientID, *secret);
            log.info("pending pairing bound and consumed");
        } catch (...) {
            log.error("pairing bind failed; session continues unbound");
        }
    }
    machineState = ReceiverState::buffering;
    publishState();
}

// A payload of any other size is dropped before it is read. A muted frame goes in as zeros, its
// payload ignored, so its sequence number still reaches the jitter buffer.
void SessionServer::State::insertAudio(const OpenedMessage& message) {
    if (message.payload.size() != VXL::audioPayloadSize) return;
    std::array<std::int16_t, JitterBuffer::frameSamples> samples{};
    if (!message.muted) {
        // Samples are little-endian pairs of bytes: sample 3 comes from bytes 6 and 7.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = std::int16_t(common::loadLE16(&message.payload[2 * i]));
    }
    const auto outcome = jitter->insert(message.sequence, samples);
    using Kind = JitterBuffer::InsertOutcome::Kind;
    if (outcome.kind == Kind::storedDroppingOldest) counters->overflowDroppedFrames.add(std::uint64_t(outcome.dropped));
    if (outcome.kind == Kind::late) counters->lateFrames.add(1);
}

// At 3839 samples it waits, at 3840 playback starts. The state test keeps later frames from
// beginning the session again; if too few frames arrive, housekeep() starts playback by time.
void SessionServer::State::maybeStartReceiving() {
    if (machineState == ReceiverState::buffering && jitter->occupancySamples() >= playbackStartSamples)
        startPlayback();
}

void SessionServer::State::startPlayback() {
    pipeline->beginSession();
    pipeline->expectAudio().setValue(1);  // release: a tick that sees 1 also sees priming
    armPump();
    machineState = ReceiverState::receiving;
    publishState();
}

// ---- Timers -----------------------------------------------------------------

void SessionServer::State::scheduleHeartbeats(const std::shared_ptr<ActiveSession>& session) {
    // The session owns this timer, so the callback holds it weakly; a strong pointer would make a
    // cycle.
    session->heartbeatTimer = networkQueue.postRepeating(
        std::chrono::milliseconds(config.heartbeatIntervalMs),
        common::bindWeak(weak_from_this(), [weakSession = std::weak_ptr<ActiveSession>(session)](State* s) {
            // Only while this session is still the active one.
            const auto active = weakSession.lock();
            if (!active || s->activeSession != active) return;
            try {
                active->connection->send(active->sealer.sealHeartbeat());
                s->counters->heartbeatsSent.add(1);
            } catch (const Sealer::SealError&) {
                // Sequence numbers used up: skip the heartbeat.
            }
        }));
}

void SessionServer::State::startHousekeeping() {
    if (housekeepingTimer.active()) return;
    housekeepingTimer = networkQueue.postRepeating(10ms, common::bindWeak(weak_from_this(), &State::housekeep));
}

void SessionServer::State::housekeep() {
    if (!activeSession) return;
    const std::uint64_t now = uptimeMs();
    ActiveSession& session = *activeSession;
    if (session.confirmed) {
        // The limit is inclusive: with a timeout of 1000 and last activity at 5000, a tick at 6000
        // ends the session. The teardown resets activeSession, so `session` must not be used after
        // it.
        if (now - session.lastC2SActivity >= config.sessionTimeoutMs) {
            counters->sessionsTimedOut.add(1);
            log.info("session timeout; flushing and waiting");
            teardownSession(ReceiverState::timedOutWaiting);
            return;
        }
        if (machineState == ReceiverState::buffering) {
            // Clamped before the cast, since a negative value would turn into a huge unsigned
            // limit. With 250 and buffering since 1000, a tick at 1240 waits and one at 1250
            // starts playback.
            const auto limit = std::uint64_t(std::max<std::int64_t>(config.bufferingLimitMs, 0));
            if (limit != 0 && now - session.bufferingSince < limit) return;
            startPlayback();
        }
        return;
    }
    const auto limit = std::uint64_t(std::max<std::int64_t>(config.authenticatingLimitMs, 0));
    // With the default 3000 and a start at 2000, a tick at 4999 keeps the unconfirmed session and
    // one at 5000 discards it.
    if (limit == 0 || now - session.startedAt >= limit) {
        counters->authenticatingExpired.add(1);
        log.info("authenticating window expired; discarding session");
        teardownSession(readyBySecrets());
    }
}

void SessionServer::State::startPump() {
    pumpRunning = true;
    // Playback may have begun while the pump was not running; armPump() did nothing then, so the
    // timer is set now.
    if (pipeline->expectAudio().value() == 1) armPump();
}

void SessionServer::State::armPump() {
    // A second timer beside an active one would tick the pipeline twice per period.
    if (!pumpRunning || pumpTimer.active()) return;
    pumpTimer = pumpQueue.postRepeating(
        10ms,
        common::bindWeak(weak_from_this(),
                         [](State* s) {
                             if (s->pipeline->expectAudio().value() == 1) s->pipeline->tick();
                         }),
        2ms);
}

// ---- The host's inputs ------------------------------------------------------

void SessionServer::State::setDriverPresent(bool present) {
    if (present != driverPresent) {
        // Set before the teardown, which reads it to tell the pipeline that the consumer has
        // stopped and to publish driverMissing. The teardown publishes by itself, hence the early
        // return.
        driverPresent = present;
        if (!present && activeSession) {
            log.info("driver disappeared; flushing active session");
            teardownSession(readyBySecrets());
            return;
        }
    }
    publishState();
}

void SessionServer::State::refreshPairingState() {
    secretsCache.reset();
    // Also clears timedOutWaiting, which publishState() alone would keep. An active session keeps
    // its state.
    if (!activeSession) machineState = readyBySecrets();
    publishState();
}

}  // namespace vxl
