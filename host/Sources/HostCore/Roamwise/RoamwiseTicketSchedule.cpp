// The controller's ticket schedule and status poll.

#include <cmath>

#include "HostCore/Roamwise/RoamwiseAccount.h"
#include "HostCore/Roamwise/RoamwiseController.h"
#include "HostCore/Roamwise/RoamwiseError.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "common/Log.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace {

constexpr const char* kTicketScheduleCategory = "roamwise";
// The longest wait a server can ask for.
constexpr double longestServerWait = 86400;
// Without a credential, the next attempt comes no sooner than this.
constexpr double noCredentialWait = 60;

// Keeps fractions of a second as far as the system clock's tick allows; the cast drops the rest.
std::chrono::system_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s));
}

// For log text only: the fraction is cut off, so 59.9 is shown as 59.
std::string wholeSeconds(double s) { return std::to_string(static_cast<long long>(s)); }

}  // namespace

// Forcing skips the planned wait, but a request already under way or a missing credential still
// stops it.
void RoamwiseController::refreshTicket() {
    sequence_.post(common::bindWeak(weak_from_this(), [](RoamwiseController* self) { self->fetchTicketOnSequence(true); }));
}

void RoamwiseController::credentialChanged() {
    sequence_.post(common::bindWeak(weak_from_this(), [](RoamwiseController* self) {
        // Matters only while the process exists and no ticket has been received. Otherwise the new
        // credential is picked up when the next planned request reads it.
        if (!self->process_ || self->lastTicket_) return;
        // The request under way carries the earlier credential, so the check is put off until its
        // answer has been handled.
        if (self->fetching_)
            self->recheckAfterAnswer_ = true;
        else
            self->fetchTicketOnSequence(false);
    }));
}

// Runs on sequence_, which is what lets it use the members without a lock. Only one request is out
// at a time; a second call returns at once.
void RoamwiseController::fetchTicketOnSequence(bool force) {
    if (fetching_) return;
    const Date now = now_();
    const std::optional<RoamwiseCredential> credential = credential_ ? credential_() : std::nullopt;
    if (!credential) {
        const Date soonest = now + seconds(noCredentialWait);
        // Takes the later of the two times: a plan 300 s away stays, while one 10 s away moves to
        // 60.
        nextTicketAt_ = std::max(nextTicketAt_.value_or(now), soonest);
        return;
    }
    // A first or changed credential starts with no failures and ignores the planned wait, which
    // was earned by the earlier one. The same credential waits unless forced.
    if (!askedWith_ || !(*askedWith_ == *credential)) {
        failures_ = 0;
    } else if (!force && nextTicketAt_ && now < *nextTicketAt_) {
        return;
    }
    const auto found = keys_->identity();
    if (!found.ok()) {
        ticketProblem_ = found.status().message();
        planNextTicket(TicketOutcome::failed, std::nullopt);
        return;
    }
    const RoamwiseIdentity& identity = *found;
    // Both members are set before the call, since the completion can run inside it. While
    // fetching_ is set, askedWith_ stays the credential that this request carries.
    askedWith_ = credential;
    fetching_ = true;
    tickets_->fetch(*credential, identity, macName_,
                    common::bindWeak(weak_from_this(), [](RoamwiseController* self, RoamwiseTicketResult answer) {
                        // The completion may run on the transport's thread, so the answer is
                        // posted back to sequence_ before any member changes.
                        self->sequence_.post(common::bindWeak(
                            self->weak_from_this(),
                            [answer = std::move(answer)](RoamwiseController* self) { self->ticketAnswered(answer); }));
                    }));
}

void RoamwiseController::ticketAnswered(const RoamwiseTicketResult& answer) {
    // Cleared first, or the recheck at the end would be turned away by the guard in
    // fetchTicketOnSequence.
    fetching_ = false;
    const std::string label(RoamwiseTicketClient::serviceLabel);
    if (const auto* ticket = std::get_if<RoamwiseTicket>(&answer)) {
        lastTicket_ = *ticket;
        ticketProblem_.reset();
        Log::info(kTicketScheduleCategory, "ticket until " + ticket->expires_at);
        planNextTicket(TicketOutcome::received, std::nullopt);
        writeConfigOnSequence();
    } else {
        const auto& error = std::get<RoamwiseError>(answer);
        using Kind = RoamwiseError::Kind;
        // This refusal gets its own fixed wait and clears the failure count, so it doesn't
        // lengthen later retries.
        if (error.kind() == Kind::refused && error.code() == "device_taken") {
            ticketProblem_ = error.message();
            Log::warn(kTicketScheduleCategory, "ticket refused: " + error.code());
            planNextTicket(TicketOutcome::denied, std::nullopt);
        } else if (error.kind() == Kind::busy) {
            // While a ticket is held, a busy or unreachable server is only logged; the problem
            // text is set when there is no ticket to go on with.
            if (!lastTicket_) ticketProblem_ = error.description();
            Log::warn(kTicketScheduleCategory, label + " asked to wait " + wholeSeconds(error.retryAfter()) + " s for a ticket");
            planNextTicket(TicketOutcome::failed, error.retryAfter());
        } else if (error.kind() == Kind::unreachable) {
            if (!lastTicket_) ticketProblem_ = "Korvel couldn't reach its server. Check the internet connection.";
            Log::warn(kTicketScheduleCategory, "couldn't reach " + label + " for a ticket");
            planNextTicket(TicketOutcome::failed, std::nullopt);
        } else {
            // Unlike a busy server, a refusal is recorded even when an earlier ticket is held.
            ticketProblem_ = error.description();
            Log::warn(kTicketScheduleCategory, "ticket refused: " + error.description());
            planNextTicket(TicketOutcome::failed, std::nullopt);
            // A wrong or expired credential: the person signs in again.
            if (account_ && askedWith_ && RoamwiseAccount::refusesCredential(error))
                account_->refused(*askedWith_, error.description());
        }
    }
    // The flag is cleared before the call so that one change causes one recheck. Without force, a
    // changed credential is sent at once, while an unchanged one keeps the wait just planned.
    if (recheckAfterAnswer_) {
        recheckAfterAnswer_ = false;
        fetchTicketOnSequence(false);
    }
}

void RoamwiseController::planNextTicket(TicketOutcome outcome, std::optional<double> serverWait) {
    if (outcome == TicketOutcome::failed)
        failures_ += 1;
    else
        failures_ = 0;
    double delay = 0;
    switch (outcome) {
        case TicketOutcome::received:
            delay = ticketEvery_;
            break;
        case TicketOutcome::denied:
            delay = refusedWait;
            break;
        case TicketOutcome::failed: {
            const double base = lastTicket_ ? 300 : 60;
            // Without a ticket the waits run 60, 120, 240 s; with one they run 300, 600, 1200. The
            // exponent stops at 16 and the result at longestRetry, so a long outage can't grow the
            // number without limit.
            delay = std::min(base * std::pow(2.0, std::min(std::max(failures_ - 1, 0), 16)), longestRetry);
            break;
        }
    }
    // The server's wait can lengthen the delay but not shorten it. With a delay of 240 s, a
    // request for 30 leaves 240 and one for 600 gives 600.
    const double wait = std::max(delay, std::min(serverWait.value_or(0), longestServerWait));
    nextTicketAt_ = now_() + seconds(wait);
    if (outcome != TicketOutcome::received)
        Log::info(kTicketScheduleCategory, "next ticket request in " + wholeSeconds(wait) + " s");
}

void RoamwiseController::startPolling() {
    poll_ = sequence_.postRepeating(std::chrono::seconds(1), common::bindWeak(weak_from_this(), &RoamwiseController::tick));
}

void RoamwiseController::tick() {
    if (stopping_) return;
    // With no time planned yet, the first tick asks at once. This comes before the process check,
    // so tickets are requested even when no process exists.
    if (!nextTicketAt_ || now_() >= *nextTicketAt_) fetchTicketOnSequence(false);
    if (!process_) return;
    auto status = RoamwiseAgentStatus::read(statusFile());
    // An agent that got this far counts as started, so earlier restarts no longer weigh against
    // it.
    if (status && (status->state == "connected" || status->state == "ready")) restarts_ = 0;
    bool stale = false;
    if (status)
        if (const auto updated = status->updatedAt()) stale = clock_.wallNow() - *updated > seconds(staleAfter_);
    RoamwiseState state = RoamwiseState::from(status, stale);
    // Before the first ticket the agent has nothing to sign in with, so signed_out is shown as
    // starting unless a ticket problem explains it.
    if (status && status->state == "signed_out" && !lastTicket_ && !ticketProblem_) state = RoamwiseState::starting();
    // Runs after the state is derived, so the ticket problem replaces the agent's error text,
    // being the likelier cause.
    if (state.kind() == RoamwiseState::Kind::error && ticketProblem_) state = RoamwiseState::error(*ticketProblem_);
    if (status)
        publish(state, StatusChange::set, std::move(status));
    else
        publish(state, StatusChange::clear);
}

}  // namespace tolvane
