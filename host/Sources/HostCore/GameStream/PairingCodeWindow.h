#pragma once
// The pairing code shown on the host for code pairing: a window that opens
// with a random six-digit code (or a fixed one), hands the code to each
// pairing attempt, shows a new code after a failed attempt, and closes when a
// laptop has paired, when the person at the host cancels, when the code runs
// out, or after too many attempts. Every change is announced through
// `onChange`.
//
// Create it with std::make_shared: its timers hold it weakly. They run on
// the window's own sequence, on the scheduler it is given. The pairing
// requests call it from the HTTP server's threads, so its state stays behind
// a lock, which is never held while logging or announcing: a callback may
// call back into the window.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {

class PairingCodeWindow : public std::enable_shared_from_this<PairingCodeWindow> {
public:
    // How long an opened code stays valid when the window expires.
    static constexpr common::Duration lifetime = std::chrono::seconds(600);
    // Attempts that may begin in one window.
    static constexpr int maxAttempts = 5;
    // How long a begun attempt may stay open before it counts as failed.
    static constexpr common::Duration attemptGrace = std::chrono::seconds(3);

    struct CloseReason {
        enum class Kind { paired, cancelled, expired, tooManyAttempts };
        Kind kind = Kind::cancelled;
        // The laptop's name, for paired.
        std::optional<std::string> deviceName;

        static CloseReason paired(std::optional<std::string> deviceName) { return {Kind::paired, std::move(deviceName)}; }
        static CloseReason cancelled() { return {Kind::cancelled, std::nullopt}; }
        static CloseReason expired() { return {Kind::expired, std::nullopt}; }
        static CloseReason tooManyAttempts() { return {Kind::tooManyAttempts, std::nullopt}; }
        // The case name ("cancelled", "expired", "tooManyAttempts", "paired"),
        // for paired followed by the device name in parentheses when there is one.
        std::string description() const;
        bool operator==(const CloseReason&) const = default;
    };

    struct Event {
        enum class Kind { opened, replaced, closed };
        Kind kind = Kind::opened;
        // For opened and replaced: the code shown and when it runs out.
        std::string code;
        std::optional<common::SteadyTime> expiresAt;
        // For closed.
        CloseReason reason;

        static Event opened(std::string code, std::optional<common::SteadyTime> expiresAt) {
            return {Kind::opened, std::move(code), expiresAt, {}};
        }
        static Event replaced(std::string code, std::optional<common::SteadyTime> expiresAt) {
            return {Kind::replaced, std::move(code), expiresAt, {}};
        }
        static Event closed(CloseReason reason) { return {Kind::closed, {}, std::nullopt, std::move(reason)}; }
        bool operator==(const Event&) const = default;
    };

    explicit PairingCodeWindow(const common::Clock& clock = common::systemClock(),
                               common::Scheduler& scheduler = common::systemScheduler());
    PairingCodeWindow(const PairingCodeWindow&) = delete;
    PairingCodeWindow& operator=(const PairingCodeWindow&) = delete;

    // Called with every change, on the thread that caused it, outside the lock.
    void setOnChange(std::function<void(const Event&)> callback);

    // Opens (or reopens) the window with `fixedCode`, or a new random code;
    // with `expires` the code runs out after `lifetime`. Returns the code.
    std::string open(std::optional<std::string> fixedCode = std::nullopt, bool expires = true);
    // Closes the window as cancelled.
    void close();
    // Closes an open window with `reason`.
    void finish(const CloseReason& reason);

    // For the pairing manager: the code to check a new attempt against, or
    // none when no code is available (see refusalMessage()).
    std::optional<std::string> beginAttempt();
    // For the pairing manager: the attempt failed.
    void attemptFailed();
    // For the pairing manager: a laptop paired with `code`.
    void pairingSucceeded(const std::string& code, std::optional<std::string> deviceName);

    // The open code, or none; closes an expired window first.
    std::optional<std::string> current();
    // When the open code runs out, or none.
    std::optional<common::SteadyTime> expiry() const;
    int attemptsUsed() const;
    // What a refused code pairing is told.
    std::string refusalMessage() const;

    // Exactly six ASCII digits.
    static bool isValid(std::string_view code);
    // A six-character text as "123 456"; anything else unchanged.
    static std::string spaced(std::string_view code);
    // A uniformly drawn code of six digits, leading zeros kept.
    static std::string randomCode();

    // Where the expiry and grace checks run (a test waits for it after moving
    // its clock on).
    common::TaskRunner& runner() { return sequence_; }

private:
    // Under the lock: closes an open window; false when none was open.
    bool closeLocked(const CloseReason& reason);
    std::string newCodeLocked() const;
    void closed(const CloseReason& reason);
    void replaced(const std::string& code, std::optional<common::SteadyTime> expiresAt);
    void announce(const Event& event);
    void expiryCheck(std::uint64_t generation);
    void graceCheck(std::uint64_t serial);

    std::function<void(const Event&)> onChange_;
    mutable std::mutex lock_;
    const common::Clock& clock_;
    common::Sequence sequence_;
    // The expiry and grace checks run on sequence_ alone.
    common::SequenceChecker onSequence_{common::SequenceChecker::detached};
    std::optional<std::string> code_;
    std::optional<common::SteadyTime> expiresAt_;
    int attempts_ = 0;
    std::uint64_t generation_ = 0;
    std::optional<std::uint64_t> openAttempt_;
    std::optional<CloseReason> lastClose_;
    bool rotates_ = true;
    std::uint64_t attemptSerial_ = 0;
    // The pending checks; replacing one cancels the last. Under the lock.
    common::Timer expiryTimer_;
    common::Timer graceTimer_;
};

}  // namespace tolvane
