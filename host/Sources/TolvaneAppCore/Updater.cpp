/*
 * Turns an update framework's callbacks into one State with a status line, and holds a finished
 * download back until no stream has run for requiredIdle. start() makes the framework, which
 * reports checks, downloads and the signature check. readyToInstallOnQuit() then stores the
 * install action and starts a repeating timer, and installWhenIdle() runs that action once the
 * wait is over. State changes go through setState(), which tells onChange.
 */
#include "TolvaneAppCore/Updater.h"

#include "HostCore/Core/Brand.h"
#include "common/Log.h"

namespace tolvane {

namespace {
const std::string product(Brand::name);
const std::string ellipsis = "\xE2\x80\xA6";
}  // namespace

// lastStreaming_ begins at the time of construction, so an update that is ready soon after the
// start still waits out requiredIdle.
Updater::Updater(const common::Clock& clock, common::TaskRunner& main, std::shared_ptr<Notices> notices,
                 const KeepRunning& keepRunning, std::function<bool()> streaming, std::function<void()> activate)
    : clock_(clock),
      main_(main),
      notices_(std::move(notices)),
      keepRunning_(keepRunning),
      streaming_(std::move(streaming)),
      activate_(std::move(activate)),
      lastStreaming_(clock.now()) {}

Updater::~Updater() = default;

void Updater::start(bool inProgramFolder, const MakeFramework& make) {
    // A second call does nothing once there is a framework; if make gave none, a later call may
    // try again.
    if (!inProgramFolder || framework_ || !make) return;
    framework_ = make(*this);
    if (!framework_) return;
    const auto feed = framework_->feedURL();
    Log::info("update", "the update framework started; feed " + feed.value_or("none"));
}

// The payload is the version for the kinds that name one, but the reason for failed.
std::optional<std::string> Updater::statusLine(const State& s) {
    using Kind = State::Kind;
    switch (s.kind) {
        case Kind::idle: return std::nullopt;
        case Kind::checking: return "Checking for updates" + ellipsis;
        case Kind::downloading: return "Downloading " + product + " " + s.payload + ellipsis;
        case Kind::available: return product + " " + s.payload + " is available";
        case Kind::waitingForIdle:
            return product + " " + s.payload + " installs after " + std::to_string(5) + " minutes with no stream";
        case Kind::installing: return "Installing " + product + " " + s.payload + ellipsis;
        case Kind::failed: return "Update failed: " + s.payload;
    }
    return std::nullopt;
}

std::optional<std::string> Updater::statusLine() const { return statusLine(state_); }

void Updater::setState(State state) {
    // An equal state is dropped, so callers may report the same one twice without a second
    // onChange.
    if (state_ == state) return;
    state_ = std::move(state);
    if (onChange) onChange();
}

void Updater::setCanCheck(bool can) {
    canCheck_ = can;
    if (onChange) onChange();
}

void Updater::checkFromMenu() {
    if (!framework_) return;
    if (activate_) activate_();
    framework_->checkForUpdates();
}

// The codes count only in the framework's own domain: the same number from another domain is a
// real failure, and without a framework no error is quiet.
bool Updater::isQuiet(const Error& error) const {
    return framework_ && error.domain == framework_->errorDomain() && (error.code == 1001 || error.code == 4007);
}

void Updater::willCheck(bool fromMenu) {
    Log::info("update", std::string("checking for updates (") + (fromMenu ? "from the menu" : "in the background") + ")");
    // While an install is pending, a new check must not replace the waiting status with
    // "Checking".
    if (!pendingInstall_ && state_.kind != State::Kind::checking) setState(State::checking());
}

void Updater::foundUpdate(const std::string& version, const std::string& build) {
    Log::info("update", "found " + version + " (build " + build + ")");
}

void Updater::noUpdate() { Log::info("update", "no newer version in the feed"); }

void Updater::willDownload(const std::string& version, const std::optional<std::string>& url) {
    Log::info("update", "downloading " + version + " from " + url.value_or("?"));
    setState(State::downloading(version));
}

void Updater::downloaded(const std::string& version) {
    Log::info("update", "downloaded " + version + "; checking its signature");
}

void Updater::unpackedAndChecked(const std::string& version) {
    Log::info("update", version + " unpacked and its signature checked");
    // Only the latest reported version is remembered; readyToInstallOnQuit() refuses any other.
    checkedVersion_ = version;
}

// Returns true on both paths. On a refusal installNow is dropped without being called.
bool Updater::readyToInstallOnQuit(const std::string& version, std::function<void()> installNow) {
    if (checkedVersion_ != version) {
        Log::warn("update", version + " was not reported as signature-checked; not installing it");
        setState(State::failed("the download of " + version + " was not checked"));
        return true;
    }
    Log::info("update", version + " is downloaded; it installs after " + std::to_string(5) + " minutes without a stream");
    pendingVersion_ = version;
    pendingInstall_ = std::move(installNow);
    if (!(state_ == State::waitingForIdle(version))) setState(State::waitingForIdle(version));
    // Called after the version, action and state are set, because it checks for idleness at once
    // and may run the install before it returns.
    startIdleWatch();
    if (notices_) notices_->updateReady(version);
    return true;
}

void Updater::startIdleWatch() {
    // One timer is enough: a newer version that becomes ready during the wait replaces the pending
    // action, and the running timer picks it up.
    if (timer_.active()) return;
    timer_ = main_.postRepeating(idlePeriod, common::bindWeak(weak_.handle(), &Updater::installWhenIdle));
    installWhenIdle();
}

void Updater::installWhenIdle() {
    TOLVANE_CHECK_SEQUENCE(onMain_);
    if (!pendingInstall_) return;
    const auto now = clock_.now();
    if (streaming_ && streaming_()) {
        // The wait counts from the last check that saw a stream. With no streaming_ function,
        // there is taken to be no stream.
        lastStreaming_ = now;
        return;
    }
    // Exactly requiredIdle is long enough, since only a shorter time returns.
    if (now - lastStreaming_ < requiredIdle) return;
    timer_.cancel();
    auto action = std::move(pendingInstall_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly. This
    // happens before action() runs, so a call back into this object finds nothing pending and
    // cannot start the install twice.
    pendingInstall_ = nullptr;
    Log::info("update", "no stream for " + std::to_string(5) + " minutes; starting the " + pendingVersion_ + " install");
    if (!(state_ == State::installing(pendingVersion_))) setState(State::installing(pendingVersion_));
    // Marked before action(), since the install may end the process and leave no later chance.
    keepRunning_.markUpdating();
    action();
}

void Updater::willInstall(const std::string& version) {
    Log::info("update", "installing " + version);
    setState(State::installing(version));
}

void Updater::aborted(const Error& error) {
    const std::string detail = error.domain + " " + std::to_string(error.code);
    // A quiet error is only logged; cycleFinished() is what takes the state back to idle.
    if (isQuiet(error)) {
        Log::info("update", "update check ended: " + error.description + " (" + detail + ")");
        return;
    }
    Log::warn("update", "update stopped: " + error.description + " (" + detail + ")");
    setState(State::failed(error.description));
}

void Updater::cycleFinished(const std::optional<Error>& error) {
    if (!error || isQuiet(*error)) {
        // Only checking and downloading go back to idle. A version waiting for idle, an install
        // under way or an earlier failure keeps its status when the cycle ends.
        if (state_.kind == State::Kind::checking || state_.kind == State::Kind::downloading) setState(State::idle());
        return;
    }
    // If aborted() has already reported the same description, the state is equal and setState()
    // drops the repeat.
    setState(State::failed(error->description));
}

void Updater::willRelaunch() {
    Log::info("update", "quitting so the new copy can open");
    // Marked here as well, so that a relaunch which did not come through installWhenIdle() is
    // covered too.
    keepRunning_.markUpdating();
}

}  // namespace tolvane
