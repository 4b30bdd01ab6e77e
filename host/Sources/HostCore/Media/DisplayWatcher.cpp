#include "HostCore/Media/DisplayWatcher.h"

#include "common/TaskRunner.h"

namespace tolvane {

DisplayWatcher::DisplayWatcher(std::shared_ptr<platform::DisplayConfiguration> displays, std::function<void()> onChange,
                               common::Scheduler& scheduler, common::MainLoop& main)
    : displays_(std::move(displays)), scheduler_(scheduler), main_(main), onChange_(std::move(onChange)) {}

std::shared_ptr<DisplayWatcher> DisplayWatcher::make(std::shared_ptr<platform::DisplayConfiguration> displays,
                                                     std::function<void()> onChange, common::Scheduler& scheduler,
                                                     common::MainLoop& main) {
    auto watcher = std::make_shared<DisplayWatcher>(displays, std::move(onChange), scheduler, main);
    std::weak_ptr<DisplayWatcher> weak = watcher;
    const auto token = displays->addReconfigurationCallback(
        [changed = common::bindWeak(weak, &DisplayWatcher::changed)](std::uint32_t, std::uint32_t flags) mutable {
            if (flags & platform::DisplayConfiguration::beginConfigurationFlag) return;
            changed();
        });
    std::lock_guard guard(watcher->lock_);
    watcher->token_ = token;
    return watcher;
}

DisplayWatcher::~DisplayWatcher() {
    stop();
}

void DisplayWatcher::changed() {
    {
        std::lock_guard guard(lock_);
        if (pending_ || !onChange_) return;
        pending_ = true;
    }
    auto deliverOnMain = common::bindWeak(weak_from_this(), [](DisplayWatcher* w) {
        w->main_.post(common::bindWeak(w->weak_from_this(), [](DisplayWatcher* w) {
            std::function<void()> deliver;
            {
                std::lock_guard guard(w->lock_);
                w->pending_ = false;
                deliver = w->onChange_;
            }
            if (deliver) deliver();
        }));
    });
    auto timer = common::Timer::after(scheduler_, delay, std::move(deliverOnMain));
    std::lock_guard guard(lock_);
    timer_ = std::move(timer);
}

void DisplayWatcher::stop() {
    std::uint64_t token;
    {
        std::lock_guard guard(lock_);
        token = token_;
        token_ = 0;
        onChange_ = nullptr;
    }
    if (token) displays_->removeReconfigurationCallback(token);
}

}  // namespace tolvane
