/*
 * Manages one pairing code at a time, from opening until it is paired, cancelled, expired or used
 * up. State changes happen under lock_, while log lines and change events go out after it is
 * released. beginAttempt() hands out the code and counts the try; pairingSucceeded(),
 * attemptFailed() or the grace timer then settles it. Codes generated here are swapped after a
 * failed try, whereas a caller's fixed code stays. Timers run on the sequence and hold weak
 * references, so the object must be owned by a shared_ptr before open() or beginAttempt() is
 * called.
 */
#include "HostCore/GameStream/PairingCodeWindow.h"

#include <cstdio>

#include "HostCore/Core/AESECB.h"
#include "common/Log.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {
constexpr const char* kPairingCodeWindowCategory = "pair";
}

std::string PairingCodeWindow::CloseReason::description() const {
    switch (kind) {
        case Kind::paired: return deviceName ? "paired (" + *deviceName + ")" : "paired";
        case Kind::cancelled: return "cancelled";
        case Kind::expired: return "expired";
        case Kind::tooManyAttempts: return "tooManyAttempts";
    }
    return "cancelled";
}

PairingCodeWindow::PairingCodeWindow(const common::Clock& clock, common::Scheduler& scheduler)
    : clock_(clock), sequence_("pairing.window", common::globalPool(), scheduler) {}

void PairingCodeWindow::setOnChange(std::function<void(const Event&)> callback) {
    std::lock_guard lock(lock_);
    onChange_ = std::move(callback);
}

// Takes the remainder of a uniform 32-bit draw and pads it to six digits: 4293000042 gives 42,
// shown as "000042". Draws at or above the limit are thrown away and repeated.
std::string PairingCodeWindow::randomCode() {
    // 4294000000 is the largest multiple of 10^6 below 2^32: drawing below it
    // keeps every code equally likely.
    constexpr std::uint32_t limit = 4294000000u;
    for (;;) {
        const auto bytes = randomBytes(4);
        const std::uint32_t v = common::loadBE32(bytes.data());
        if (v >= limit) continue;
        char text[8];
        std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % 1000000u));
        return text;
    }
}

// Redraws until the code differs from the current one, so a replacement is always visibly new.
// Reads code_, so the caller must hold lock_.
std::string PairingCodeWindow::newCodeLocked() const {
    for (;;) {
        std::string code = randomCode();
        if (!code_ || code != *code_) return code;
    }
}

// Opening over an existing window replaces its code and starts the count again, announcing only
// the opening, not a close.
std::string PairingCodeWindow::open(std::optional<std::string> fixedCode, bool expires) {
    const std::string code = fixedCode ? *fixedCode : randomCode();
    std::optional<common::SteadyTime> expiresAt;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(lock_);
        code_ = code;
        expiresAt_ = expires ? std::optional(clock_.now() + lifetime) : std::nullopt;
        attempts_ = 0;
        // Also disarms a grace check left from an earlier window: its serial no longer matches an
        // open attempt.
        openAttempt_.reset();
        lastClose_.reset();
        rotates_ = !fixedCode;
        // Ties the timer to this opening. If an older expiry check still runs after cancel(), its
        // generation differs and it does nothing.
        generation = ++generation_;
        expiresAt = expiresAt_;
        expiryTimer_.cancel();
        if (expires) {
            auto check = [generation](PairingCodeWindow* self) { self->expiryCheck(generation); };
            expiryTimer_ = sequence_.postDelayed(lifetime, common::bindWeak(weak_from_this(), check));
        }
    }
    Log::info(kPairingCodeWindowCategory, "pairing code window open");
    announce(Event::opened(code, expiresAt));
    return code;
}

void PairingCodeWindow::expiryCheck(std::uint64_t generation) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    bool closedNow = false;
    {
        std::lock_guard lock(lock_);
        // Checks the clock again as well as the generation, so the window closes only once its own
        // deadline is reached.
        if (generation == generation_ && code_ && expiresAt_ && clock_.now() >= *expiresAt_) {
            closedNow = closeLocked(CloseReason::expired());
        }
    }
    if (closedNow) closed(CloseReason::expired());
}

void PairingCodeWindow::close() { finish(CloseReason::cancelled()); }

void PairingCodeWindow::finish(const CloseReason& reason) {
    bool closedNow;
    {
        std::lock_guard lock(lock_);
        closedNow = closeLocked(reason);
    }
    if (closedNow) closed(reason);
}

// The single place where a code is dropped; the caller must hold lock_. Returns true only for the
// call that actually closed the window, so when expiry, cancel and success compete, just one of
// them goes on to announce it.
bool PairingCodeWindow::closeLocked(const CloseReason& reason) {
    if (!code_) return false;
    code_.reset();
    expiresAt_.reset();
    attempts_ = 0;
    openAttempt_.reset();
    // Outlives the window so that refusalMessage() can explain why no code is available; the next
    // open() clears it.
    lastClose_ = reason;
    expiryTimer_.cancel();
    graceTimer_.cancel();
    return true;
}

void PairingCodeWindow::closed(const CloseReason& reason) {
    Log::info(kPairingCodeWindowCategory, "pairing code window closed: " + reason.description());
    announce(Event::closed(reason));
}

void PairingCodeWindow::replaced(const std::string& code, std::optional<common::SteadyTime> expiresAt) {
    Log::info(kPairingCodeWindowCategory, "a pairing attempt didn't pair; showing a new code");
    announce(Event::replaced(code, expiresAt));
}

// Copies the callback under the lock and calls it afterwards, so it can call methods such as
// current() without lock_ being held already. A callback replaced by setOnChange() at that moment
// may still receive this event.
void PairingCodeWindow::announce(const Event& event) {
    std::function<void(const Event&)> callback;
    {
        std::lock_guard lock(lock_);
        callback = onChange_;
    }
    if (callback) callback(event);
}

// Returns the code the attempt must match, or none when no window is open. Expiry is tested before
// the attempt limit, so a window past both is reported as expired.
std::optional<std::string> PairingCodeWindow::beginAttempt() {
    std::optional<CloseReason> closing;
    bool rotated = false;
    std::string code;
    std::optional<common::SteadyTime> expiresAt;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(lock_);
        if (!code_) return std::nullopt;
        if (expiresAt_ && clock_.now() >= *expiresAt_) {
            closing = CloseReason::expired();
        } else if (attempts_ >= maxAttempts) {
            closing = CloseReason::tooManyAttempts();
        }
        if (closing) {
            closeLocked(*closing);
        } else {
            // An earlier attempt is still unsettled, so the new one gets a different code and the
            // two never share one. Fixed codes are exempt.
            if (openAttempt_ && rotates_) {
                code_ = newCodeLocked();
                rotated = true;
            }
            // Counted at the start, so an attempt that is abandoned uses up a try just as a wrong
            // code does.
            ++attempts_;
            serial = ++attemptSerial_;
            openAttempt_ = serial;
            code = *code_;
            expiresAt = expiresAt_;
            graceTimer_ = sequence_.postDelayed(
                attemptGrace,
                common::bindWeak(weak_from_this(), [serial](PairingCodeWindow* self) { self->graceCheck(serial); }));
        }
    }
    if (closing) {
        closed(*closing);
        return std::nullopt;
    }
    if (rotated) replaced(code, expiresAt);
    return code;
}

void PairingCodeWindow::graceCheck(std::uint64_t serial) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    {
        std::lock_guard lock(lock_);
        // Acts only if this very attempt is still unsettled; a settled or superseded one has
        // cleared or changed openAttempt_. Serials keep rising across windows, so an old timer
        // cannot match a later attempt.
        if (openAttempt_ != serial || !code_) return;
        openAttempt_.reset();
    }
    attemptFailed();
}

// Does not count the try, since beginAttempt() already did. After the last allowed one the window
// closes at once instead of waiting for another attempt; before that, a generated code is replaced
// and keeps its original deadline.
void PairingCodeWindow::attemptFailed() {
    bool tooMany = false;
    bool rotated = false;
    std::string code;
    std::optional<common::SteadyTime> expiresAt;
    {
        std::lock_guard lock(lock_);
        openAttempt_.reset();
        if (!code_) return;
        if (attempts_ >= maxAttempts) {
            tooMany = closeLocked(CloseReason::tooManyAttempts());
        } else if (rotates_) {
            code_ = newCodeLocked();
            rotated = true;
            code = *code_;
            expiresAt = expiresAt_;
        }
    }
    if (tooMany) closed(CloseReason::tooManyAttempts());
    if (rotated) replaced(code, expiresAt);
}

void PairingCodeWindow::pairingSucceeded(const std::string& code, std::optional<std::string> deviceName) {
    const CloseReason reason = CloseReason::paired(std::move(deviceName));
    bool closedNow = false;
    {
        std::lock_guard lock(lock_);
        openAttempt_.reset();
        // Compares codes so that a success for one already replaced does not close the window now
        // showing another.
        if (code_ && *code_ == code) closedNow = closeLocked(reason);
    }
    if (closedNow) closed(reason);
}

std::optional<std::string> PairingCodeWindow::current() {
    bool expiredNow = false;
    {
        std::lock_guard lock(lock_);
        // Enforces the deadline even if the timer has not run yet: at or past expiresAt_ the code
        // is withheld and the window closed here.
        if (!(code_ && expiresAt_ && clock_.now() >= *expiresAt_)) return code_;
        expiredNow = closeLocked(CloseReason::expired());
    }
    if (expiredNow) closed(CloseReason::expired());
    return std::nullopt;
}

std::optional<common::SteadyTime> PairingCodeWindow::expiry() const {
    std::lock_guard lock(lock_);
    // Empty both when no window is open and when the open one has no deadline.
    return code_ ? expiresAt_ : std::nullopt;
}

int PairingCodeWindow::attemptsUsed() const {
    std::lock_guard lock(lock_);
    return attempts_;
}

std::string PairingCodeWindow::refusalMessage() const {
    std::lock_guard lock(lock_);
    // Only these two endings have their own text; cancelled, paired and never opened share the
    // general one below.
    if (lastClose_ && lastClose_->kind == CloseReason::Kind::tooManyAttempts) {
        return "too many wrong codes: choose Pair a laptop on your Linux computer for a new code";
    }
    if (lastClose_ && lastClose_->kind == CloseReason::Kind::expired) {
        return "the code ran out: choose Pair a laptop on your Linux computer for a new code";
    }
    return "open Korvel on your Linux computer and choose Pair a laptop";
}

bool PairingCodeWindow::isValid(std::string_view code) {
    if (code.size() != 6) return false;
    for (const char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string PairingCodeWindow::spaced(std::string_view code) {
    // Count characters, not bytes: the first byte of each UTF-8 sequence.
    std::size_t characters = 0;
    // Byte offset of the fourth character, where the space goes: 3 for "123456", giving "123 456",
    // but 6 if the first three characters take two bytes each.
    std::size_t third = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx; skipping them keeps the split from
        // falling inside a character.
        if ((static_cast<unsigned char>(code[i]) & 0xC0) != 0x80) {
            if (characters == 3) third = i;
            ++characters;
        }
    }
    if (characters != 6) return std::string(code);
    return std::string(code.substr(0, third)) + " " + std::string(code.substr(third));
}

}  // namespace tolvane
