#pragma once
// The one holder of every Linux input backend: what a backend keeps around its
// protocol calls, kept once. It owns the backend's protocol (InputProtocol:
// open, check, the key, pointer, button, axis and text calls of InputSink,
// flush, close), the lock every call takes (InputEvents is called from several
// threads), the InputDispatcher that decodes each event into those calls and
// holds the keys it pressed, the drop notice, the retry interval of a lost or
// refused connection, and the click and key-repeat values the backend reports.
//
// Connection: an event that finds no connection opens one, at most once per
// retry interval (a refusal costs the events of that interval, not a try per
// event). An open connection is checked before each event; one found gone is
// closed and opened again at once where the interval allows. After an event
// the protocol sends what its calls queued; a send that fails and leaves the
// connection gone closes it. An event a call failed fails with the reason the
// protocol gave for it, where it gave one. Each new connection starts with no key held.
//
// The drop notice (category "input") says once that keyboard and mouse from
// the laptop are dropped, with the reason: an open that failed, or the loss
// of the connection (seen after an event, or before one while the interval
// holds the next open back; a connection replaced at once drops nothing); and
// once that they reach the desktop again.
//
// Destruction releases the keys still held on a connection that still takes
// events, then closes it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Platform/DisplayConfiguration.h"
#include "Platform/InputEvents.h"
#include "Platform/linux/shared/InputDispatch.h"
#include "common/Clock.h"
#include "common/Status.h"

namespace tolvane::platform {

class InputHolder;

// A backend's own calls to its desktop. Every call comes under the holder's
// lock; the InputSink calls only while a connection is open.
class InputProtocol : public InputSink {
public:
    virtual ~InputProtocol() = default;

    // Opens the connection; a failure says why events are dropped.
    virtual common::Status open() = 0;
    // Whether the open connection still takes events; a failure says why not
    // (the holder then closes it).
    virtual common::Status check() { return {}; }
    // Ends an event: sends what its calls queued. A failure fails the event;
    // check() then tells whether the connection went with it.
    virtual common::Status flush() { return {}; }
    // Closes the connection (open or gone).
    virtual void close() {}

    // By default a key goes by its evdev code.
    std::uint32_t keyCode(const LinuxKey& key, bool) override { return key.evdev; }

protected:
    // The keys the holder holds down, in this protocol's codes.
    bool held(std::uint32_t code) const;
    const std::set<std::uint32_t>& heldKeys() const;
    // Says (once) that events are dropped, from inside a call.
    void dropped(const std::string& why);
    // Why a call of the event under way failed, for its failure's message
    // (the first reason given in an event is kept).
    void refused(common::Status why);
    // Runs `work` under the holder's lock: for a thread of the protocol's own.
    template <class Work>
    decltype(auto) locked(Work&& work) const;

private:
    friend class InputHolder;
    InputHolder* holder_ = nullptr;
};

class InputHolder : public InputEvents {
public:
    struct Settings {
        InputDispatcher::Options dispatch;
        // How long a failed open waits before the next; zero: each event may open.
        std::chrono::milliseconds retry{1000};
        // Where events go, for "keyboard and mouse reach <reaches> again".
        std::string reaches;
        // What fails an event the desktop did not take: "<refuser> did not take <event>".
        std::string refuser;
        // The failure of an event that finds no connection; empty: the drop's reason.
        std::string unreachable;
        // Where the pointer starts, when the backend knows.
        std::optional<Point> pointer;
        Seconds doubleClick{0.4};
        Seconds repeatDelay{0.5};
        Seconds repeatInterval{0.033};
    };

    // `displays` gives each display's bounds.
    InputHolder(std::unique_ptr<InputProtocol> protocol, Settings settings,
                std::shared_ptr<const DisplayConfiguration> displays = nullptr,
                const common::Clock& clock = common::systemClock());
    ~InputHolder() override;
    InputHolder(const InputHolder&) = delete;
    InputHolder& operator=(const InputHolder&) = delete;

    // Whether a connection is open or opens now.
    bool isTrusted() const override;
    common::Status post(const SyntheticEvent& event) override;
    // Where this backend last put the pointer.
    std::optional<Point> pointerLocation() const override;
    Rect displayBounds(std::uint32_t displayID) const override;
    Seconds doubleClickInterval() const override { return settings_.doubleClick; }
    Seconds keyRepeatDelay() const override { return settings_.repeatDelay; }
    Seconds keyRepeatInterval() const override { return settings_.repeatInterval; }

protected:
    // Opens the connection now (a backend that connects at its start).
    void connectNow();
    // The desktop changed under the connection: closes it and opens it again
    // at once, the drop notice said anew.
    void reopen();
    // Takes a connection opened outside the lock (a dialog's answer): `install`
    // hands it to the protocol under the lock, and events go to it from now on.
    void adopt(const std::function<void()>& install);
    // Runs `work` under the lock.
    template <class Work>
    decltype(auto) locked(Work&& work) const {
        std::lock_guard lock(mutex_);
        return work();
    }
    // The protocol the backend was made with.
    InputProtocol& protocol() const { return *protocol_; }
    // Whether a connection is open; under the lock.
    bool opened() const { return open_; }

private:
    friend class InputProtocol;

    bool connect();
    bool tryOpen(const std::string& lost);
    void lose();

    std::unique_ptr<InputProtocol> protocol_;
    const Settings settings_;
    std::shared_ptr<const DisplayConfiguration> displays_;
    const common::Clock& clock_;

    mutable std::mutex mutex_;
    bool open_ = false;
    std::optional<common::SteadyTime> lastAttempt_;
    std::string why_;  // the last reason events were dropped
    common::Status refusal_;  // why a call of the event under way failed
    InputDropNotice drops_;
    InputDispatcher dispatch_;
};

template <class Work>
decltype(auto) InputProtocol::locked(Work&& work) const {
    return holder_->locked(std::forward<Work>(work));
}

}  // namespace tolvane::platform
