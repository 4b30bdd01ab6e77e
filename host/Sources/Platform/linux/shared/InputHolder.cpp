/*
 * Keeps one connection to the desktop's input protocol alive and posts events through it. post
 * connects when needed, has the dispatcher turn the event into protocol calls, flushes them, and
 * turns a failure into a Status with its reason. The public methods that touch the connection or
 * the dispatcher lock mutex_, while connect, tryOpen and lose expect it held. Held keys are
 * forgotten whenever a connection is lost or a new one begins, as they belonged to the old one.
 */
#include "Platform/linux/shared/InputHolder.h"

namespace tolvane::platform {

bool InputProtocol::held(std::uint32_t code) const {
    // Takes no lock: the holder already has mutex_ when it calls into the protocol to open, press
    // or flush.
    return holder_->dispatch_.held(code);
}

const std::set<std::uint32_t>& InputProtocol::heldKeys() const {
    return holder_->dispatch_.heldKeys();
}

void InputProtocol::dropped(const std::string& why) {
    holder_->why_ = why;
    holder_->drops_.dropped(why);
}

void InputProtocol::refused(common::Status why) {
    // The first reason wins; post clears it before each event, so it belongs to that event alone.
    if (holder_->refusal_.ok()) holder_->refusal_ = std::move(why);
}

InputHolder::InputHolder(std::unique_ptr<InputProtocol> protocol, Settings settings,
                         std::shared_ptr<const DisplayConfiguration> displays, const common::Clock& clock)
    : protocol_(std::move(protocol)),
      settings_(std::move(settings)),
      displays_(std::move(displays)),
      clock_(clock),
      dispatch_(settings_.dispatch) {
    // The protocol reaches the holder's state through this pointer, so its held-key and drop calls
    // work only from here on.
    protocol_->holder_ = this;
    dispatch_.setPointer(settings_.pointer);
}

InputHolder::~InputHolder() {
    {
        std::lock_guard lock(mutex_);
        if (open_) {
            // Keys still held go up, or the desktop would repeat them.
            if (protocol_->check().ok()) {
                for (auto code : dispatch_.heldKeys()) (void)protocol_->press(code, false);
                protocol_->flush().ignore();
            }
            dispatch_.forgetHeldKeys();
            open_ = false;
            protocol_->close();
        }
    }
    // Destroyed while the holder's other members still exist, as the protocol can reach them
    // through holder_.
    protocol_.reset();
}

void InputHolder::connectNow() {
    std::lock_guard lock(mutex_);
    connect();
}

bool InputHolder::connect() {
    if (open_) {
        const auto alive = protocol_->check();
        if (alive.ok()) return true;
        lose();
        return tryOpen(alive.message());
    }
    return tryOpen({});
}

// Opens a connection where the retry interval allows; a failure is said with
// its reason (or `lost`'s, when the interval holds the open back).
bool InputHolder::tryOpen(const std::string& lost) {
    const auto now = clock_.now();
    // The interval counts from the last attempt, whether it failed or succeeded, so a connection
    // lost soon after opening also waits.
    if (lastAttempt_ && now - *lastAttempt_ < settings_.retry) {
        if (!lost.empty()) {
            why_ = lost;
            drops_.dropped(lost);
        }
        return false;
    }
    lastAttempt_ = now;
    const auto opened = protocol_->open();
    if (!opened.ok()) {
        // Closing also after a failed open lets the next attempt start from a closed protocol.
        protocol_->close();
        why_ = opened.message();
        drops_.dropped(why_);
        return false;
    }
    open_ = true;
    dispatch_.forgetHeldKeys();
    drops_.reached(settings_.reaches);
    return true;
}

void InputHolder::lose() {
    open_ = false;
    protocol_->close();
    dispatch_.forgetHeldKeys();
}

void InputHolder::reopen() {
    std::lock_guard lock(mutex_);
    if (open_) lose();
    drops_.rearm();
    // Without a last attempt the interval cannot hold this open back.
    lastAttempt_.reset();
    tryOpen({});
}

void InputHolder::adopt(const std::function<void()>& install) {
    std::lock_guard lock(mutex_);
    if (open_) lose();
    // Runs under mutex_ and after any old connection is closed, so what it installs is not closed
    // by lose().
    install();
    open_ = true;
    dispatch_.forgetHeldKeys();
    drops_.reached(settings_.reaches);
}

bool InputHolder::isTrusted() const {
    std::lock_guard lock(mutex_);
    // Asking may open a connection, hence the cast in a const method.
    return const_cast<InputHolder*>(this)->connect();
}

common::Status InputHolder::post(const SyntheticEvent& e) {
    std::lock_guard lock(mutex_);
    // When the interval held the attempt back, why_ still carries the earlier reason.
    if (!connect())
        return common::Status::unavailable(settings_.unreachable.empty()
                                               ? "keyboard and mouse from the laptop are dropped: " + why_
                                               : settings_.unreachable);
    refusal_ = {};
    const bool taken = dispatch_.dispatch(e, *protocol_);
    const auto sent = protocol_->flush();
    if (!sent.ok()) {
        // A failed flush alone does not end the connection; it is given up only when check() fails
        // too. Either way the event is reported as not taken.
        if (const auto alive = protocol_->check(); !alive.ok()) {
            lose();
            why_ = alive.message();
            drops_.dropped(why_);
        }
        return {common::StatusCode::failed, settings_.refuser + " did not take " + describe(e), sent.systemError()};
    }
    if (!taken) {
        const std::string refused = settings_.refuser + " did not take " + describe(e);
        // Without a reason from the protocol, the message names just the event.
        if (refusal_.ok()) return common::Status::failed(refused);
        return {common::StatusCode::failed, refused + ": " + refusal_.message(), refusal_.systemError()};
    }
    return {};
}

std::optional<Point> InputHolder::pointerLocation() const {
    std::lock_guard lock(mutex_);
    return dispatch_.pointer();
}

Rect InputHolder::displayBounds(std::uint32_t displayID) const {
    return displays_ ? displays_->bounds(displayID) : Rect{};
}

}  // namespace tolvane::platform
