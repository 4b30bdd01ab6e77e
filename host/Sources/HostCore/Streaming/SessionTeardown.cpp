// The end of a session (once, whoever asks first) and its teardown on the
// session's sequence, then the end callbacks.

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Core/Log.h"
#include "HostCore/Streaming/ControlStream.h"
#include "HostCore/Streaming/InputInjector.h"
#include "HostCore/Streaming/Session.h"
#include "HostCore/Streaming/UDPEndpoint.h"

namespace tolvane {

namespace {
}  // namespace

void Session::setOnEnded(std::function<void()> callback) {
    std::lock_guard guard(lock_);
    onEnded_ = std::move(callback);
}

std::function<void()> Session::onEnded() const {
    std::lock_guard guard(lock_);
    return onEnded_;
}

void Session::addOnEnded(std::function<void()> then) {
    {
        std::lock_guard guard(lock_);
        if (!done_) {
            onEnded_ = [previous = std::move(onEnded_), then = std::move(then)] {
                if (previous) previous();
                then();
            };
            return;
        }
    }
    then();
}

void Session::end(const std::string& reason, bool notifyClient, SessionEnd why) {
    std::uint32_t code;
    bool park;
    {
        std::lock_guard guard(lock_);
        if (ended_) return;
        ended_ = true;
        endedWhy_ = why;
        code = terminationCode(why, tvClient_);
        park = fullyStarted_ && (why == SessionEnd::clientDropped || why == SessionEnd::replacedBySameDevice) &&
               clientFingerprint.has_value() && static_cast<bool>(onPark);
    }
    Log::info(kSessionLog, "ending: " + reason);
    startCheck_.cancel();
    if (lockWatch_) {
        services_.screenLock->unwatch(*lockWatch_);
        lockWatch_.reset();
    }

    std::shared_ptr<DisplayWatcher> watcher;
    common::Timer micWatch;
    {
        std::lock_guard guard(lock_);
        watcher = std::move(displayWatcher_);
        displayWatcher_ = nullptr;
        micWatch = std::move(micWatch_);
    }
    if (watcher) watcher->stop();
    micWatch.cancel();

    userActivity_.end();
    services_.filePacer->reset();
    if (muter) muter->restore();

    common::Timer stats;
    std::shared_ptr<ClipboardSync> clipboard;
    std::shared_ptr<InputInjector> injector;
    {
        std::lock_guard guard(lock_);
        stats = std::move(statsTimer_);
        clipboard = clipboard_;
        injector = injector_;
    }
    stats.cancel();
    if (clipboard) clipboard->stop();
    writeReport(reason);
    if (injector) injector->releaseAll();
    screenshotPointer_->stop();

    sequence_->post([self = shared_from_this(), notifyClient, code, park] { self->teardown(notifyClient, code, park); });
}

// On the session's sequence, after every start-up step that had begun.
void Session::teardown(bool notifyClient, std::uint32_t code, bool park) {
    std::shared_ptr<VideoPipeline> video;
    std::shared_ptr<AudioPipeline> audio;
    {
        std::lock_guard guard(lock_);
        video = video_;
        audio = audio_;
    }
    if (video) video->stop();
    if (audio) audio->stop();

    control_->stop(notifyClient, code);
    videoUDP_->close();
    audioUDP_->close();

    std::shared_ptr<VirtualDisplay> display;
    std::shared_ptr<DisplayArrangement> arrangement;
    {
        std::lock_guard guard(lock_);
        display = std::move(display_);
        display_ = nullptr;
        arrangement = std::move(arrangement_);
        arrangement_ = nullptr;
        torn_ = true;  // an arrangement that arrives later is put back where it arrives
    }
    if (park && display && clientFingerprint) {
        auto parked = std::make_shared<ParkedDisplay>();
        parked->displayID = display->displayID();
        parked->display = std::move(display);
        parked->arrangement = std::move(arrangement);
        parked->owner = DisplayOwner{*clientFingerprint, displaySpec_};
        onPark(std::move(parked));
        finishTeardown();
        return;
    }
    // The last reference goes now, which removes the display; one still
    // being made is removed where it arrives, and the teardown goes on there.
    display.reset();
    teardownArrangement_ = std::move(arrangement);
    if (!displayReady_) {
        teardownWaits_ = true;
        return;
    }
    finishRestore();
}

void Session::finishRestore() {
    auto arrangement = std::move(teardownArrangement_);
    teardownArrangement_ = nullptr;
    if (!arrangement) {
        finishTeardown();
        return;
    }
    // The monitors go back once the removed display has settled.
    restoreTimer_ = sequence_->postDelayed(std::chrono::milliseconds(800), [self = shared_from_this(), arrangement] {
        self->services_.main->postWithReply([arrangement] { arrangement->restore(); }, *self->sequence_,
                                            [self] { self->finishTeardown(); });
    });
}

void Session::finishTeardown() {
    Log::info(kSessionLog, "ended");
    std::function<void()> callback;
    {
        std::lock_guard guard(lock_);
        callback = std::move(onEnded_);
        onEnded_ = nullptr;
        done_ = true;
    }
    if (callback) callback();
}

}  // namespace tolvane
