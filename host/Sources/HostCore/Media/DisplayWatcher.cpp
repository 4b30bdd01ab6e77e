#include "HostCore/Media/DisplayWatcher.h"

namespace tolvane {

DisplayWatcher::DisplayWatcher(std::shared_ptr<platform::DisplayConfiguration> displays, std::function<void()> onChange,
                               common::TaskRunner& runner)
    : displays_(std::move(displays)), runner_(runner), onChange_(std::move(onChange)) {}

common::SequenceOwned<DisplayWatcher> DisplayWatcher::make(std::shared_ptr<platform::DisplayConfiguration> displays,
                                                           std::function<void()> onChange, common::TaskRunner& runner) {
    common::SequenceOwned<DisplayWatcher> watcher(new DisplayWatcher(displays, std::move(onChange), runner),
                                                  common::DeleteOnSequence(runner));
    // The callback notes when the change came and posts: the handle is read
    // on the runner, where the watcher goes.
    watcher->token_ = displays->addReconfigurationCallback(
        [runner = runner.anchor(), &clock = runner.scheduler().clock(),
         changed = common::bindWeak(watcher->weak_.handle(), &DisplayWatcher::changed)](std::uint32_t,
                                                                                        std::uint32_t flags) {
            if (flags & platform::DisplayConfiguration::beginConfigurationFlag) return;
            common::TaskRunner::postTo(runner, [changed, at = clock.now()]() mutable { changed(at); });
        });
    return watcher;
}

DisplayWatcher::~DisplayWatcher() {
    stop();
}

// The delivery comes half a second after the first change, however long the
// news took to reach the runner.
void DisplayWatcher::changed(common::SteadyTime at) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (timer_.active() || !onChange_) return;
    const common::Duration left = at + delay - runner_.scheduler().clock().now();
    if (left <= common::Duration::zero()) return deliver();
    timer_ = runner_.postDelayed(left, common::bindWeak(weak_.handle(), &DisplayWatcher::deliver));
}

void DisplayWatcher::deliver() {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    timer_.cancel();
    // onChange may stop the watcher.
    if (auto onChange = onChange_) onChange();
}

void DisplayWatcher::stop() {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    timer_.cancel();
    onChange_ = nullptr;
    if (const auto token = std::exchange(token_, 0)) displays_->removeReconfigurationCallback(token);
}

}  // namespace tolvane
