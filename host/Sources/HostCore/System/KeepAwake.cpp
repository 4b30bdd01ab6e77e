/*
 * Turns three flags into at most two held power assertions. Each setter, start() and stop()
 * changes one flag under the mutex and calls apply(), which derives from the flags whether each
 * kind should be held. set() compares that with held_ and calls the backend only where the two
 * differ, so repeated writes cost nothing once an assertion is held.
 */
#include "HostCore/System/KeepAwake.h"

#include "Platform/PowerAssertions.h"
#include "common/Log.h"

namespace tolvane {

namespace {
constexpr const char* kPower = "power";
}

const char* KeepAwake::rawValue(Kind kind) {
    return kind == Kind::systemIdle ? "systemIdle" : "displayIdle";
}

KeepAwake::KeepAwake(bool enabled, std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)), enabled_(enabled) {}

bool KeepAwake::isEnabled() const {
    std::lock_guard guard(mutex_);
    return enabled_;
}

void KeepAwake::setEnabled(bool enabled) {
    std::lock_guard guard(mutex_);
    enabled_ = enabled;
    apply();
}

void KeepAwake::setSessionActive(bool active) {
    std::lock_guard guard(mutex_);
    sessionActive_ = active;
    apply();
}

void KeepAwake::start() {
    std::lock_guard guard(mutex_);
    stopped_ = false;
    apply();
}

void KeepAwake::stop() {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    apply();
}

std::set<KeepAwake::Kind> KeepAwake::heldKinds() const {
    std::lock_guard guard(mutex_);
    std::set<Kind> kinds;
    for (const auto& [kind, id] : held_) kinds.insert(kind);
    return kinds;
}

// The caller must hold mutex_: nothing is locked here, and std::mutex cannot be locked twice by
// one thread.
void KeepAwake::apply() {
    set(Kind::systemIdle, !stopped_ && enabled_, systemIdleReason);
    set(Kind::displayIdle, !stopped_ && sessionActive_, displayIdleReason);
}

// A refusal, or a null backend, leaves no entry in held_, so the next apply() that still wants
// this kind asks again and warns again.
void KeepAwake::set(Kind kind, bool on, const char* reason) {
    const std::string name = rawValue(kind);
    auto it = held_.find(kind);
    if (on) {
        if (it != held_.end()) return;
        const auto id = backend_ ? backend_->create(kind, reason) : std::nullopt;
        if (!id) {
            Log::warn(kPower, "the system refused the " + name + " assertion");
            return;
        }
        held_[kind] = *id;
        Log::info(kPower, "holding " + name + " assertion " + std::to_string(*id));
    } else {
        if (it == held_.end()) return;
        // The identifier is copied out first because erase() invalidates `it`, and both the
        // release and the log line need it.
        const std::uint32_t id = it->second;
        held_.erase(it);
        if (backend_) backend_->release(id);
        Log::info(kPower, "released " + name + " assertion " + std::to_string(id));
    }
}

SystemPowerBackend::SystemPowerBackend(std::shared_ptr<platform::PowerAssertions> power) : power_(std::move(power)) {}

std::optional<std::uint32_t> SystemPowerBackend::create(KeepAwake::Kind kind, const std::string& reason) {
    // Without a platform object each request counts as refused, which set() reports as a warning.
    if (!power_) return std::nullopt;
    return power_->create(kind == KeepAwake::Kind::systemIdle
                              ? platform::PowerAssertions::Type::preventUserIdleSystemSleep
                              : platform::PowerAssertions::Type::preventUserIdleDisplaySleep,
                          reason);
}

void SystemPowerBackend::release(std::uint32_t id) {
    if (power_) power_->release(id);
}

}  // namespace tolvane
