#pragma once
// The update component on Linux: the package manager (PackageUpdates) does
// the finding, downloading, signature checking and installing, and this
// drives the Updater through the same events as any update component: a
// look (from the menu, at start and once a day), the download of a newer
// version of the program's package, then the install the Updater runs once
// no laptop has streamed for five minutes, and a relaunch into the new
// program. The package manager takes only packages signed by a repository it
// trusts, so a finished download counts as checked.
//
// Main thread only; the package manager's answers are posted to the main
// loop, and the daily look is a timer of it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/PackageUpdates.h"
#include "TolvaneAppCore/Updater.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {

class PackageUpdateFramework final : public UpdateFramework {
public:
    static constexpr auto lookPeriod = std::chrono::hours(24);

    // `relaunch`: quits and opens the app again (after a finished install).
    // `main`: the main loop (it outlives this).
    PackageUpdateFramework(Updater& updater, std::shared_ptr<platform::PackageUpdates> packages, common::TaskRunner& main,
                           std::function<void()> relaunch);
    ~PackageUpdateFramework() override;

    // The Updater's maker: a framework over `packages`, or nothing (with one
    // log line saying why) when the package manager cannot update the program.
    static Updater::MakeFramework maker(std::shared_ptr<platform::PackageUpdates> packages, common::TaskRunner& main,
                                        std::function<void()> relaunch);

    std::optional<std::string> feedURL() const override { return std::nullopt; }
    void checkForUpdates() override { look(true); }
    std::string errorDomain() const override { return "PackageKit"; }

private:
    void look(bool fromMenu);
    void found(const std::optional<platform::PackageUpdates::Update>& update, const std::optional<std::string>& error);
    void downloaded(const platform::PackageUpdates::Update& update, const std::optional<std::string>& error);
    void install(const platform::PackageUpdates::Update& update);
    void installed(const std::optional<std::string>& error);
    void fail(const std::string& text);
    void cycleDone(const std::optional<Updater::Error>& error = std::nullopt);
    // Posts `work` to the main thread, dropped once this is gone.
    std::function<void()> onMain(std::function<void(PackageUpdateFramework&)> work);

    Updater& updater_;
    std::shared_ptr<platform::PackageUpdates> packages_;
    common::TaskRunner& main_;
    std::function<void()> relaunch_;
    bool busy_ = false;
    std::optional<std::string> waitingVersion_;
    common::Timer timer_;
    common::SequenceChecker onMain_{common::SequenceChecker::detached};  // the answers come on main_
    common::WeakFactory<PackageUpdateFramework> weak_{this};  // last: handles die first
};

}  // namespace tolvane
