/*
 * Decides, as sessions connect and leave, whether to post a notice and whether to lock the screen.
 * connected() and left() keep the set of live sessions under one mutex, copy what they need and
 * act once it is released. A lock goes through lockIfNeeded(), after which checkLocked() looks at
 * the result, asks once more and at last posts a failure notice. Delayed steps go through later(),
 * which holds the object weakly, so a shared_ptr must own it.
 */
#include "HostCore/System/SessionAlerts.h"

#include <chrono>
#include <vector>

#include "Platform/ScreenLockState.h"
#include "Platform/ScreenLocker.h"
#include "Platform/UserDefaults.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace {

constexpr const char* kLockCategory = "lock";

// Code points of UTF-8 text, as byte ranges.
std::vector<std::string_view> characters(std::string_view s) {
    // The views point into s, so its text must outlive them.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        // A piece is one byte plus the continuation bytes (10xxxxxx) behind it. It takes at least
        // one byte even in malformed text, so the loop always moves on.
        std::size_t j = i + 1;
        while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
        // A combining mark (U+0300..U+036F) belongs to the character before it.
        const bool combining = !out.empty() && j - i == 2 && static_cast<unsigned char>(s[i]) >= 0xCC &&
                               static_cast<unsigned char>(s[i]) <= 0xCD;
        // The mark's bytes lie directly behind the previous view, so that view is just lengthened:
        // e followed by U+0301 (CC 81) becomes one entry of three bytes.
        if (combining)
            out.back() = std::string_view(out.back().data(), out.back().size() + (j - i));
        else
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

// Settings that were never stored give no locking and notices on.
SessionAlertSettings::SessionAlertSettings(const platform::UserDefaults& defaults)
    : lockWhenSessionEnds(defaults.boolean(lockKey).value_or(false)),
      notifyOnConnect(defaults.boolean(notifyKey).value_or(true)) {}

void SessionAlertSettings::save(platform::UserDefaults& defaults) const {
    defaults.set(lockKey, lockWhenSessionEnds);
    defaults.set(notifyKey, notifyOnConnect);
}

PlatformNoticePoster::PlatformNoticePoster(std::shared_ptr<platform::Notifications> notifications)
    : notifications_(std::move(notifications)) {}

void PlatformNoticePoster::post(const platform::Notifications::Notice& notice) {
    if (!notifications_) return;
    notifications_->post(notice);
}

ShortcutScreenLocker::ShortcutScreenLocker(std::shared_ptr<platform::ScreenLockState> state,
                                           std::shared_ptr<platform::ScreenLocker> locker,
                                           common::MainLoop& mainLoop)
    : state_(std::move(state)), locker_(std::move(locker)), mainLoop_(mainLoop) {}

// No source or no session answers true, so nobody tries to lock a screen whose state can't be
// read. A lock value of true decides next; otherwise a session known to be off the console counts
// as being at the login window. With neither value known the answer is false.
bool ShortcutScreenLocker::isLockedOrAtLoginWindow() const {
    const auto session = state_ ? state_->currentSession() : std::nullopt;
    if (!session) return true;
    if (session->screenIsLocked == true) return true;
    if (session->onConsole) return !*session->onConsole;
    return false;
}

bool ShortcutScreenLocker::canLock() const {
    return locker_ && locker_->canLock();
}

void ShortcutScreenLocker::lockScreen() {
    // The posted task gets its own share of the locker, so it can still run after this object is
    // gone.
    auto locker = locker_;
    if (mainLoop_.runsTasksInCurrentSequence()) {
        if (locker) locker->lockScreen();
        return;
    }
    // The caller does not wait: whether the lock took is looked at later.
    mainLoop_.post([locker] {
        if (locker) locker->lockScreen();
    });
}

SessionAlerts::SessionAlerts(SessionAlertSettings settings, std::shared_ptr<ScreenLocking> locker,
                             std::shared_ptr<NoticePosting> notices)
    : settings_(settings), screen_(std::move(locker)), poster_(std::move(notices)) {
    // Delays run on the system scheduler unless setAfter() puts another function in its place.
    after_ = [](double seconds, std::function<void()> work) {
        common::systemScheduler().after(
            std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(seconds)), std::move(work));
    };
}

SessionAlerts::~SessionAlerts() = default;

bool SessionAlerts::lockWhenSessionEnds() const {
    std::lock_guard guard(lock_);
    return settings_.lockWhenSessionEnds;
}

void SessionAlerts::setLockWhenSessionEnds(bool value) {
    std::lock_guard guard(lock_);
    settings_.lockWhenSessionEnds = value;
}

bool SessionAlerts::notifyOnConnect() const {
    std::lock_guard guard(lock_);
    return settings_.notifyOnConnect;
}

void SessionAlerts::setNotifyOnConnect(bool value) {
    std::lock_guard guard(lock_);
    settings_.notifyOnConnect = value;
}

std::string SessionAlerts::endHint() const {
    std::lock_guard guard(lock_);
    return endHint_;
}

void SessionAlerts::setEndHint(std::string hint) {
    std::lock_guard guard(lock_);
    endHint_ = std::move(hint);
}

std::shared_ptr<NoticePosting> SessionAlerts::notices() const {
    std::lock_guard guard(lock_);
    return poster_;
}

void SessionAlerts::setNotices(std::shared_ptr<NoticePosting> notices) {
    std::lock_guard guard(lock_);
    poster_ = std::move(notices);
}

std::shared_ptr<ScreenLocking> SessionAlerts::locker() const {
    std::lock_guard guard(lock_);
    return screen_;
}

void SessionAlerts::setLocker(std::shared_ptr<ScreenLocking> locker) {
    std::lock_guard guard(lock_);
    screen_ = std::move(locker);
}

void SessionAlerts::setAfter(After after) {
    std::lock_guard guard(lock_);
    after_ = std::move(after);
}

void SessionAlerts::later(double seconds, std::function<void(SessionAlerts&)> work) {
    // Copied out and called without the mutex: a function that ran the work at once would
    // otherwise deadlock, as the work takes the same mutex.
    After after;
    {
        std::lock_guard guard(lock_);
        after = after_;
    }
    // Work whose object is gone by then is dropped. An object not owned by a shared_ptr gives an
    // empty weak pointer, and its delayed work would not run.
    after(seconds, common::bindWeak(weak_from_this(), [work = std::move(work)](SessionAlerts* self) { work(*self); }));
}

// Makes a name fit one line of a notice: line breaks become spaces, spaces and tabs at the ends
// go, and a long name is cut. A missing or blank name becomes "A laptop".
std::string SessionAlerts::displayName(const std::optional<std::string>& name) {
    std::string joined;
    const std::string text = name.value_or("");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            // CR followed by LF is one break and gives one space, not two.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            joined.push_back(' ');
        } else {
            joined.push_back(c);
        }
    }
    const auto first = joined.find_first_not_of(" \t");
    if (first == std::string::npos) return "A laptop";
    const auto last = joined.find_last_not_of(" \t");
    const std::string trimmed = joined.substr(first, last - first + 1);
    const auto chars = characters(trimmed);
    // Up to 60 characters pass whole; from 61 on, the first 59 and an ellipsis make 60. Counting
    // characters instead of bytes keeps the cut from splitting a multi-byte one.
    if (chars.size() < 61) return trimmed;
    std::string out;
    for (std::size_t i = 0; i < 59; ++i) out += chars[i];
    return out + "\u2026";
}

SessionAlerts::Notice SessionAlerts::connectedRequest(const std::optional<std::string>& name,
                                                     const std::string& endHint) {
    return {"laptop-connected", displayName(name) + " connected",
            "It can see and control this computer." + (endHint.empty() ? std::string() : " " + endHint)};
}

SessionAlerts::Notice SessionAlerts::disconnectedRequest(const std::optional<std::string>& name) {
    return {"laptop-disconnected", displayName(name) + " disconnected", "The session ended."};
}

SessionAlerts::Notice SessionAlerts::lockFailedRequest(bool canLock) {
    return {"lock-failed", "Korvel couldn't lock this computer",
            canLock ? "A session ended, but the computer didn't lock. Check that the desktop's screen locker is "
                      "running (loginctl lock-session)."
                    : "A session ended, but Korvel can't lock this computer: loginctl (systemd) isn't there."};
}

void SessionAlerts::connected(Identity session, const std::optional<std::string>& name) {
    bool notify;
    std::shared_ptr<NoticePosting> poster;
    std::string hint;
    {
        std::lock_guard guard(lock_);
        live_.insert(session);
        // left() remembers this number for its delayed lock, which uses it to tell that somebody
        // connected during the wait.
        ++generation_;
        notify = settings_.notifyOnConnect;
        poster = poster_;
        hint = endHint_;
    }
    if (notify && poster) poster->post(connectedRequest(name, hint));
}

void SessionAlerts::left(Identity session, const std::optional<std::string>& name, SessionEnd why) {
    bool othersLive, lock, notify;
    std::shared_ptr<NoticePosting> poster;
    std::uint64_t generation;
    {
        std::lock_guard guard(lock_);
        // A session that was not live, or whose end was already handled, changes nothing: no
        // second notice and no second lock.
        if (live_.erase(session) == 0) return;
        // Taken in the same locked section as the erase, so when two sessions leave at once just
        // the later one finds the set empty.
        othersLive = !live_.empty();
        lock = settings_.lockWhenSessionEnds;
        notify = settings_.notifyOnConnect;
        poster = poster_;
        generation = generation_;
    }
    const std::string d = displayName(name);
    // A session the host ends by quitting is told too: its connect notice
    // would otherwise stay the last word, offering a Disconnect that is gone.
    const bool noticeReason = why == SessionEnd::clean || why == SessionEnd::clientDropped ||
                              why == SessionEnd::replacedByOtherDevice || why == SessionEnd::disconnectedOnMac ||
                              why == SessionEnd::hostQuitting || why == SessionEnd::hostFailure;
    // Being replaced by the same device, a session change and a restart post no notice. The notice
    // does not depend on the lock setting, so it comes before that is looked at.
    if (notify && poster && noticeReason) poster->post(disconnectedRequest(name));
    if (!lock) return;
    if (othersLive) {
        Log::info(kLockCategory, d + " left, but another laptop is still connected; not locking");
        return;
    }
    switch (why) {
        case SessionEnd::replacedByOtherDevice:
        case SessionEnd::replacedBySameDevice:
            Log::info(kLockCategory, d + " was replaced by a new launch; not locking unless it never starts");
            // The old session can leave before its replacement connects, so an empty set does not
            // yet mean that nobody is coming. If the number was 4 here and the new launch
            // connects, it becomes 5 and this work stops, even when that launch has left again:
            // its own left() decided about locking.
            later(replacedWait, [generation, d](SessionAlerts& self) {
                bool lockNow;
                {
                    std::lock_guard guard(self.lock_);
                    if (self.generation_ != generation || !self.live_.empty()) return;
                    // Read again, because the setting may have been switched during the wait.
                    lockNow = self.settings_.lockWhenSessionEnds;
                }
                // Called after the guard's scope has ended, since lockIfNeeded() takes the same
                // mutex.
                if (lockNow) self.lockIfNeeded("the launch that replaced " + d + " never started streaming");
            });
            return;
        case SessionEnd::sessionChanged:
            Log::info(kLockCategory, d + " left because this computer's user session is changing; not locking");
            return;
        case SessionEnd::restarting:
            Log::info(kLockCategory, d + " left because this computer is restarting; not locking");
            return;
        // These ends have no replacement to wait for, so the lock is asked for at once.
        case SessionEnd::clean:
        case SessionEnd::clientDropped:
        case SessionEnd::disconnectedOnMac:
        case SessionEnd::hostQuitting:
        case SessionEnd::hostFailure:
            lockIfNeeded(d + " left and no laptop is connected");
            return;
    }
}

// Asks for the lock and plans a look at the outcome, as lockScreen() answers nothing and may only
// have queued the request.
void SessionAlerts::lockIfNeeded(const std::string& reason) {
    std::shared_ptr<ScreenLocking> screen;
    {
        std::lock_guard guard(lock_);
        screen = screen_;
    }
    if (!screen) return;
    // Also true when the session can't be read; then nothing is asked and no check is planned.
    if (screen->isLockedOrAtLoginWindow()) {
        Log::info(kLockCategory, reason + ", but the screen is already locked or at the login screen");
        return;
    }
    Log::info(kLockCategory, reason + "; locking this computer");
    screen->lockScreen();
    later(checkWait, [](SessionAlerts& self) { self.checkLocked(false); });
}

// Looks at whether a requested lock took. The longest path is ask, look, ask again, look again and
// post a notice; retried marks the second look, so there are at most two requests.
void SessionAlerts::checkLocked(bool retried) {
    std::shared_ptr<ScreenLocking> screen;
    std::shared_ptr<NoticePosting> poster;
    bool empty;
    {
        std::lock_guard guard(lock_);
        screen = screen_;
        poster = poster_;
        empty = live_.empty();
    }
    // The lock took, or the locker was removed during the wait; either way the chain ends here.
    if (!screen || screen->isLockedOrAtLoginWindow()) return;
    // Asking again now would lock the screen under the session that has just begun.
    if (!empty) {
        Log::info(kLockCategory, "a laptop connected before the screen locked; leaving it unlocked");
        return;
    }
    if (!retried) {
        Log::warn(kLockCategory, "the screen didn't lock within 3 s; asking again");
        screen->lockScreen();
        // Passing true makes the next look the last one.
        later(checkWait, [](SessionAlerts& self) { self.checkLocked(true); });
        return;
    }
    // Picks the wording: a locker that is there but had no effect, or none that could lock at all.
    const bool canLock = screen->canLock();
    Log::warn(kLockCategory, std::string("the screen still isn't locked") + (canLock ? "" : ": loginctl isn't there"));
    // Posted even with notifyOnConnect off, as that setting covers the connect and disconnect
    // notices and this one tells of a computer left unlocked.
    if (poster) poster->post(lockFailedRequest(canLock));
}

}  // namespace tolvane
