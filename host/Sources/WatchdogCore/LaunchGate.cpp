/*
 * Answers each look at the folder from four remembered fields: the count of waits, the last
 * fingerprint, the start of the missing run and the give-up flag. A present folder must show the
 * same fingerprint at two looks in a row before its signature is checked, and an open clears the
 * memory for the next round.
 */
#include "WatchdogCore/LaunchGate.h"

#include <algorithm>
#include <chrono>

namespace tolvane {

GateDecision LaunchGate::waitWith(std::string_view reason) {
    // The count is read before it is raised: the third wait finds waits_ at 2 and lasts 8 s, and
    // from the fifth on the index stays at 4.
    const double seconds = backoff[static_cast<std::size_t>(std::min<std::int64_t>(waits_, 4))];
    ++waits_;
    return GateDecision::wait(seconds, std::string(reason));
}

GateDecision LaunchGate::check(common::SteadyTime now, const FolderState& state,
                               const std::function<bool()>& signatureIsValid) {
    switch (state.kind()) {
        case FolderState::Kind::missing: {
            // A folder that comes back must again be seen twice, even if it looks the same as
            // before.
            lastSeen_.reset();
            if (gaveUp_) return GateDecision::idle();
            const auto since = missingSince_.value_or(now);
            missingSince_ = since;
            // Signed: a clock that went backwards gives a wait, never a give-up.
            if (std::chrono::duration<double>(now - since).count() >= missingLimit) {
                // Later missing looks end at the test above with `idle`, so a give-up is answered
                // once per absence.
                gaveUp_ = true;
                return GateDecision::giveUp();
            }
            return waitWith(GateReason::missing);
        }
        case FolderState::Kind::noExecutable:
            missingSince_.reset();
            gaveUp_ = false;
            lastSeen_.reset();
            return waitWith(GateReason::noExecutable);
        case FolderState::Kind::present: {
            missingSince_.reset();
            gaveUp_ = false;
            const auto fingerprint = state.fingerprint();
            if (lastSeen_ && lastSeen_ == fingerprint) {
                if (signatureIsValid()) {
                    waits_ = 0;
                    lastSeen_.reset();
                    missingSince_.reset();
                    return GateDecision::open();
                }
                // The next look starts a new pair, so after a failure the signature is checked
                // again at the second look from here at the earliest.
                lastSeen_.reset();
                return waitWith(GateReason::badSignature);
            }
            const bool firstSighting = !lastSeen_;
            lastSeen_ = fingerprint;
            return waitWith(firstSighting ? GateReason::checking : GateReason::stillBeingWritten);
        }
    }
    return GateDecision::idle();
}

// Because gaveUp_ is kept, a folder that is still missing gets `idle` rather than a second 300 s
// run and another give-up.
void LaunchGate::reset() {
    waits_ = 0;
    lastSeen_.reset();
    missingSince_.reset();
}

}  // namespace tolvane
