#include "WatchdogCore/Watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/AppLauncher.h"
#include "Platform/ProgramFolder.h"

namespace tolvane {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::chrono::system_clock::time_point watchdogModified(const struct stat& st) {
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

Watchdog::Watchdog(fs::path appFolder, fs::path markerFolder, platform::AppLauncher& launcher,
                   const platform::CodeSignature& signatures, LogSink log, common::TaskRunner& runner)
    : appFolder_(std::move(appFolder)),
      markerFolder_(std::move(markerFolder)),
      launcher_(launcher),
      signatures_(signatures),
      log_(std::move(log)),
      runner_(runner),
      clock_(runner.scheduler().clock()) {}

// On the runner: a cancelled timer's run never starts, also one already
// queued there.
Watchdog::~Watchdog() {
    tick_.cancel();
    deferredLook_.cancel();
    idTimer_.cancel();
}

fs::path Watchdog::folderOf(const fs::path& executable) { return platform::ProgramFolder::of(executable); }

void Watchdog::systemLog(const std::string& line) {
    // The line is an argument of a constant format: a '%' in a path, a
    // reason or an error prints as it is.
    ::syslog(LOG_NOTICE, "%s", line.c_str());
}

void Watchdog::log(std::string_view message) const {
    if (log_) log_(std::string(logPrefix) + std::string(message));
}

// --- Waiting for the app's identifier ---

void Watchdog::start() {
    lookForAppID();
}

std::optional<std::string> Watchdog::readAppID() const {
    // The reader keeps only an identifier of the plain characters.
    const auto release = platform::ProgramFolder::readRelease(appFolder_);
    if (!release) return std::nullopt;
    return release->identifier;
}

void Watchdog::lookForAppID() {
    if (auto id = readAppID()) {
        beginWatching(std::move(*id));
        return;
    }
    if (idSecondsWaited_ < static_cast<double>(appIDPatience.count())) {
        const double delay = LaunchGate::backoff[static_cast<std::size_t>(std::min(idAttempts_, 4))];
        if (idAttempts_ == 0) log("no app-release in " + appFolder_.string() + " yet; waiting");
        ++idAttempts_;
        idSecondsWaited_ += delay;
        idTimer_ =
            runner_.postDelayed(std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(delay)),
                                [this] { lookForAppID(); });
        return;
    }
    if (!idQuiet_) {
        log("no app-release in " + appFolder_.string() + " for 5 minutes; waiting quietly");
        idQuiet_ = true;
    }
    idTimer_ = runner_.postDelayed(quietLookInterval, [this] { lookForAppID(); });
}

void Watchdog::beginWatching(std::string appID) {
    appID_ = std::move(appID);
    marker_ = markerFolder_ / (*appID_ + ".keep-running");
    recentLaunches_.clear();
    pausedUntil_.reset();
    lastOpen_.reset();
    gate_ = LaunchGate();
    gateCheckPending_ = false;
    lastWaitReason_.reset();
    log("watching " + appFolder_.string());
    // The marker plays no part here: at login the app is opened even when
    // the person quit it last time.
    openWhenReady(std::string(loginReason), [this] { return !launcher_.isRunning(*appID_); });
    tick_ = runner_.postRepeating(tickInterval, [this] { tick(); });
}

// --- Watching ---

void Watchdog::tick() {
    if (shouldReopen()) {
        openWhenReady(std::string(quitReason), [this] { return shouldReopen(); });
    } else if (!gateCheckPending_) {
        // A scheduled deferred look keeps its gate.
        gate_.reset();
    }
}

bool Watchdog::shouldReopen() {
    if (!appID_ || launcher_.isRunning(*appID_)) return false;
    struct stat st {};
    if (::stat(marker_.c_str(), &st) != 0) return false;
    return !updateInProgress();
}

bool Watchdog::updateInProgress() const {
    if (marker_.empty()) return false;
    const int fd = ::open(marker_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Only the beginning matters: the word, exact and case-sensitive, with
    // anything after it.
    constexpr std::string_view word = "updating";
    char head[word.size()];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (got < word.size() || std::string_view(head, got) != word || !stated) return false;
    // Fresh for 180 s after the write. A date in the future counts as fresh
    // too (the clock may have been set back since), but only within the same
    // 180 s: a marker dated far ahead must not hold the app off until then.
    const auto age = clock_.wallNow() - watchdogModified(st);
    return age < updateHold && age > -updateHold;
}

bool Watchdog::heldBack(common::SteadyTime now) const {
    if (pausedUntil_ && now < *pausedUntil_) return true;
    return lastOpen_ && now - *lastOpen_ <= openSpacing;
}

bool Watchdog::signatureIsValid() {
    if (const auto status = FolderInspector::checkSignature(appFolder_, signatures_); !status.ok()) {
        log("the app's signature doesn't check out (" + std::to_string(status.systemError()) + "); waiting");
        return false;
    }
    return true;
}

void Watchdog::openWhenReady(const std::string& reason, std::function<bool()> stillWanted) {
    if (gateCheckPending_) return;  // a deferred look is already scheduled
    if (!stillWanted()) {
        gate_.reset();
        return;
    }
    const auto now = clock_.now();
    if (heldBack(now)) return;  // the tick tries again
    const auto state = FolderInspector::state(appFolder_, std::string(appExecutable));
    const auto decision = gate_.check(now, state, [this] { return signatureIsValid(); });
    switch (decision.kind) {
        case GateDecision::Kind::giveUp:
            log("the app has been gone from " + appFolder_.string() + " for 5 minutes; not reopening it until it is back");
            lastWaitReason_.reset();
            break;
        case GateDecision::Kind::idle:
            break;
        case GateDecision::Kind::wait: {
            if (lastWaitReason_ != decision.reason && decision.reason != GateReason::checking) {
                log("not opening Korvel yet: " + decision.reason);
            }
            lastWaitReason_ = decision.reason;
            gateCheckPending_ = true;
            const auto delay =
                std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(decision.seconds));
            deferredLook_ = runner_.postDelayed(delay, [this, reason, stillWanted = std::move(stillWanted)] {
                gateCheckPending_ = false;
                openWhenReady(reason, stillWanted);
            });
            break;
        }
        case GateDecision::Kind::open:
            if (lastWaitReason_ && *lastWaitReason_ != GateReason::checking) {
                log("the app at " + appFolder_.string() + " checks out now");
            }
            lastWaitReason_.reset();
            openApp(reason);
            break;
    }
}

void Watchdog::openApp(const std::string& reason) {
    const auto now = clock_.now();
    if (heldBack(now)) return;
    // Also when the open is refused below: the spacing counts from here.
    lastOpen_ = now;
    std::erase_if(recentLaunches_, [&](common::SteadyTime t) { return now - t >= launchWindow; });
    if (recentLaunches_.size() < launchesPerWindow) {
        recentLaunches_.push_back(now);
        log("opening Korvel (" + reason + ")");
        // The answer may come on another thread: it only writes a line.
        launcher_.open(appFolder_, {.activates = false, .addsToRecentItems = false},
                       [sink = log_](std::optional<std::string> error) {
                           if (error && sink) sink(std::string(logPrefix) + "could not open the app: " + *error);
                       });
    } else {
        log("the app quit 5 times in 2 minutes; waiting 10 minutes");
        pausedUntil_ = now + pauseLength;
        recentLaunches_.clear();
    }
}

}  // namespace tolvane
