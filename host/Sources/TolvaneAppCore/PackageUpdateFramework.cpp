/*
 * Drives the Updater from the package manager's answers: look leads to found, then downloaded and
 * cycleDone, and the Updater later starts install through the callback it was handed. Answers are
 * posted to the main loop and dropped if this object is gone by then. busy_ bars a new look while
 * one is under way or an install runs, and waitingVersion_ keeps a downloaded version from being
 * fetched twice. Errors at any step meet in fail, which reports them and ends the cycle.
 */
#include "TolvaneAppCore/PackageUpdateFramework.h"

#include "common/Log.h"

namespace tolvane {

using Update = platform::PackageUpdates::Update;

PackageUpdateFramework::PackageUpdateFramework(Updater& updater, std::shared_ptr<platform::PackageUpdates> packages,
                                               common::TaskRunner& main, std::function<void()> relaunch)
    : updater_(updater), packages_(std::move(packages)), main_(main), relaunch_(std::move(relaunch)) {
    updater_.setCanCheck(true);
    // A look now, in the background, and once a day after.
    const auto lookNow = common::bindWeak(weak_.handle(), [](PackageUpdateFramework* f) { f->look(false); });
    timer_ = main_.postRepeating(lookPeriod, lookNow);
    // Posted instead of called, so the constructor finishes before the first look calls into the
    // Updater.
    main_.post(lookNow);
}

PackageUpdateFramework::~PackageUpdateFramework() = default;

Updater::MakeFramework PackageUpdateFramework::maker(std::shared_ptr<platform::PackageUpdates> packages,
                                                     common::TaskRunner& main, std::function<void()> relaunch) {
    return [packages, &main, relaunch](Updater& updater) -> std::unique_ptr<UpdateFramework> {
        if (!packages) return nullptr;
        if (const auto why = packages->unavailable()) {
            Log::info("update", "no software updates from the app: " + *why);
            return nullptr;
        }
        return std::make_unique<PackageUpdateFramework>(updater, packages, main, relaunch);
    };
}

// The weak handle and the runner's anchor are taken now, so calling the result touches no member.
// The handle is resolved only inside the posted task, on the thread this class lives on.
std::function<void()> PackageUpdateFramework::onMain(std::function<void(PackageUpdateFramework&)> work) {
    return [handle = weak_.handle(), main = main_.anchor(), work = std::move(work)] {
        common::TaskRunner::postTo(main, [handle, work] {
            if (auto* self = handle.get()) work(*self);
        });
    };
}

// While busy a look is dropped, not queued, even one from the menu.
void PackageUpdateFramework::look(bool fromMenu) {
    if (busy_) return;
    busy_ = true;
    updater_.setCanCheck(false);
    updater_.willCheck(fromMenu);
    auto handle = weak_.handle();
    auto main = main_.anchor();
    packages_->check([handle, main](std::optional<Update> update, std::optional<std::string> error) {
        common::TaskRunner::postTo(main, [handle, update = std::move(update), error = std::move(error)] {
            if (auto* self = handle.get()) self->found(update, error);
        });
    });
}

void PackageUpdateFramework::found(const std::optional<Update>& update, const std::optional<std::string>& error) {
    TOLVANE_CHECK_SEQUENCE(onMain_);
    if (error) return fail(*error);
    if (!update) {
        updater_.noUpdate();
        return cycleDone();
    }
    // With 1.1.0-1 waiting, a daily look that finds 1.1.0-1 again ends here, while another version
    // goes on to a download. An empty waitingVersion_ equals no version.
    if (waitingVersion_ == update->version) return cycleDone();  // already downloaded; it waits for its turn
    updater_.foundUpdate(update->version, update->packageId);
    updater_.willDownload(update->version, std::nullopt);
    auto handle = weak_.handle();
    auto main = main_.anchor();
    // The callback takes its own copy of the update, because the one passed in belongs to a posted
    // task that is gone when the download ends.
    packages_->download(*update, [handle, main, update = *update](std::optional<std::string> error) {
        common::TaskRunner::postTo(main, [handle, update, error = std::move(error)] {
            if (auto* self = handle.get()) self->downloaded(update, error);
        });
    });
}

void PackageUpdateFramework::downloaded(const Update& update, const std::optional<std::string>& error) {
    TOLVANE_CHECK_SEQUENCE(onMain_);
    if (error) return fail(*error);
    updater_.downloaded(update.version);
    // Only a package signed by a trusted repository was downloaded.
    updater_.unpackedAndChecked(update.version);
    waitingVersion_ = update.version;
    // The install is only offered here. cycleDone then clears busy_, so looks go on while the
    // Updater waits for its moment.
    updater_.readyToInstallOnQuit(update.version, onMain([update](PackageUpdateFramework& f) { f.install(update); }));
    cycleDone();
}

// Sets busy_ itself, since the cycle that downloaded the update has already cleared it. After a
// successful install it stays set: installed relaunches without calling cycleDone.
void PackageUpdateFramework::install(const Update& update) {
    busy_ = true;
    updater_.setCanCheck(false);
    updater_.willInstall(update.version);
    auto handle = weak_.handle();
    auto main = main_.anchor();
    packages_->install(update, [handle, main](std::optional<std::string> error) {
        common::TaskRunner::postTo(main, [handle, error = std::move(error)] {
            if (auto* self = handle.get()) self->installed(error);
        });
    });
}

void PackageUpdateFramework::installed(const std::optional<std::string>& error) {
    TOLVANE_CHECK_SEQUENCE(onMain_);
    // Cleared on failure too, so the next look that finds this version downloads it again instead
    // of stopping in found.
    waitingVersion_.reset();
    if (error) return fail(*error);
    // The package manager replaced the program; the new one takes over.
    updater_.willRelaunch();
    if (relaunch_) relaunch_();
}

// The domain and the code 1 are the same for each failure; only the text tells them apart.
void PackageUpdateFramework::fail(const std::string& text) {
    const Updater::Error error{errorDomain(), 1, text};
    updater_.aborted(error);
    cycleDone(error);
}

// Ends each cycle but a successful install, and so is what makes the next look possible.
void PackageUpdateFramework::cycleDone(const std::optional<Updater::Error>& error) {
    busy_ = false;
    updater_.cycleFinished(error);
    updater_.setCanCheck(true);
}

}  // namespace tolvane
