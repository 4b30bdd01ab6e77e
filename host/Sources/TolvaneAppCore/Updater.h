#pragma once
// The software-update driver. An update component (feed, download, signature
// check, install; outside the program) reports its events here and asks the
// driver's questions; the driver keeps the state the menu shows, holds a
// downloaded update's install action until no laptop has streamed for 300
// seconds (looking every 30 seconds), marks the app as updating before the
// install and before the relaunch, and posts the update notice.
//
// An install action is held only for the version whose download the
// component reported as unpacked and signature-checked; any other is dropped
// and the state shows a failure, so unchecked downloaded code never runs.
//
// Main thread only: the component must deliver its events there.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TolvaneAppCore/KeepRunning.h"
#include "TolvaneAppCore/Notices.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {

class Updater;

// The update component as the driver uses it.
class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    // The feed address it uses (from the program folder's configuration).
    virtual std::optional<std::string> feedURL() const = 0;
    // A check on behalf of the person.
    virtual void checkForUpdates() = 0;
    // The domain of the component's own errors.
    virtual std::string errorDomain() const = 0;
};

class Updater {
public:
    struct State {
        enum class Kind { idle, checking, downloading, available, waitingForIdle, installing, failed };
        Kind kind = Kind::idle;
        // The display version, or the error text for failed.
        std::string payload;
        bool operator==(const State&) const = default;
        static State idle() { return {}; }
        static State checking() { return {Kind::checking, {}}; }
        static State downloading(std::string v) { return {Kind::downloading, std::move(v)}; }
        static State available(std::string v) { return {Kind::available, std::move(v)}; }
        static State waitingForIdle(std::string v) { return {Kind::waitingForIdle, std::move(v)}; }
        static State installing(std::string v) { return {Kind::installing, std::move(v)}; }
        static State failed(std::string t) { return {Kind::failed, std::move(t)}; }
    };
    struct Error {
        std::string domain;
        long code = 0;
        std::string description;
    };
    using MakeFramework = std::function<std::unique_ptr<UpdateFramework>(Updater&)>;

    static constexpr auto idlePeriod = std::chrono::seconds(30);
    static constexpr auto requiredIdle = std::chrono::seconds(300);

    // `main`: the main loop, where the idle watch runs.
    // `streaming`: whether a laptop streams now (the app model's status).
    // `activate`: brings the app to the front.
    Updater(const common::Clock& clock, common::TaskRunner& main, std::shared_ptr<Notices> notices,
            const KeepRunning& keepRunning, std::function<bool()> streaming, std::function<void()> activate);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Once, at the end of launch. Outside a program folder, or with no
    // update component, nothing ever runs.
    void start(bool inProgramFolder, const MakeFramework& make);

    const State& state() const { return state_; }
    bool canCheck() const { return canCheck_; }
    std::optional<std::string> statusLine() const;
    static std::optional<std::string> statusLine(const State& state);
    bool running() const { return framework_ != nullptr; }
    // Observers of state and canCheck changes.
    std::function<void()> onChange;

    // The menu entry "Check for Updates…".
    void checkFromMenu();

    // --- the component's events and questions
    void setCanCheck(bool can);
    void willCheck(bool fromMenu);
    void foundUpdate(const std::string& version, const std::string& build);
    void noUpdate();
    void willDownload(const std::string& version, const std::optional<std::string>& url);
    void downloaded(const std::string& version);
    void unpackedAndChecked(const std::string& version);
    // Always answers true: the app runs the installation itself.
    bool readyToInstallOnQuit(const std::string& version, std::function<void()> installNow);
    void willInstall(const std::string& version);
    void aborted(const Error& error);
    void cycleFinished(const std::optional<Error>& error);
    void willRelaunch();
    bool supportsGentleReminders() const { return true; }
    bool standardShouldHandleShowing(bool flag) const { return flag; }

    // One look of the idle watch.
    void installWhenIdle();
    bool installPending() const { return static_cast<bool>(pendingInstall_); }

private:
    void setState(State state);
    bool isQuiet(const Error& error) const;
    void startIdleWatch();

    const common::Clock& clock_;
    common::TaskRunner& main_;
    std::shared_ptr<Notices> notices_;
    const KeepRunning& keepRunning_;
    std::function<bool()> streaming_;
    std::function<void()> activate_;

    State state_;
    bool canCheck_ = false;
    std::unique_ptr<UpdateFramework> framework_;
    std::function<void()> pendingInstall_;
    std::string pendingVersion_;
    std::optional<std::string> checkedVersion_;
    common::SteadyTime lastStreaming_;
    common::Timer timer_;
    common::SequenceChecker onMain_{common::SequenceChecker::detached};  // the idle watch runs on the main loop
    // The idle watch's runs reach the updater on the main loop while it
    // exists; it lives and goes there.
    common::WeakFactory<Updater> weak_{this};
};

}  // namespace tolvane
