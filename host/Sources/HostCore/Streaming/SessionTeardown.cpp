// The end of a session (once, whoever asks first) and its teardown on the
// session's sequence, then the end calls.

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Streaming/ControlStream.h"
#include "HostCore/Streaming/InputInjector.h"
#include "HostCore/Streaming/Session.h"
#include "HostCore/Streaming/UDPEndpoint.h"
#include "common/Log.h"

namespace tolvane {

void Session::addOnEnded(std::function<void()> then) {
    sequence_->post([self = shared_from_this(), then = std::move(then)]() mutable {
        if (self->done_)
            then();
        else
            self->thenOnEnded_.push_back(std::move(then));
    });
}

void Session::end(const std::string& reason, bool notifyClient, SessionEnd why) {
    int running = 0;
    if (!end_.compare_exchange_strong(running, 1 + static_cast<int>(why))) return;
    Log::info(kSessionLog, "ending: " + reason);
    sequence_->post([self = shared_from_this(), reason, notifyClient, why] {
        self->windDown(reason, notifyClient, why);
    });
}

// On the session's sequence: the watchers, timers and clipboard stop, the
// report is written, then the teardown.
void Session::windDown(const std::string& reason, bool notifyClient, SessionEnd why) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    const std::uint32_t code = terminationCode(why, tvClient_);
    const bool park = fullyStarted_ &&
                      (why == SessionEnd::clientDropped || why == SessionEnd::replacedBySameDevice) &&
                      settings_.clientFingerprint.has_value() && static_cast<bool>(observer_.park);
    startCheck_.cancel();
    if (lockWatch_) {
        services_.screenLock->unwatch(*lockWatch_);
        lockWatch_.reset();
    }
    if (auto watcher = std::exchange(displayWatcher_, nullptr)) watcher->stop();
    micWatch_.cancel();

    userActivity_.end();
    services_.filePacer->reset();
    if (settings_.muter) settings_.muter->restore();

    statsTimer_.cancel();
    audioRetry_.cancel();
    if (clipboard_) clipboard_->stop();
    writeReport(reason);
    if (injector_) {
        // Let go of what the client held while the desktop still takes
        // input: one shared only while somebody streams drops it after.
        injector_->releaseAll();
        injector_->flush();
    }
    if (const auto hold = std::exchange(sharing_, std::nullopt)) services_.desktopSharing->end(*hold);
    screenshotPointer_->stop();
    teardown(notifyClient, code, park);
}

// On the session's sequence, after every start-up step that had begun.
void Session::teardown(bool notifyClient, std::uint32_t code, bool park) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    if (startingVideo_) {
        // The capture is still starting on the pool: its pipeline is stopped
        // once the start has returned, and the teardown goes on there.
        teardownAfterVideoStart_ = [this, notifyClient, code, park] { teardown(notifyClient, code, park); };
        return;
    }
    if (video_) video_->stop();
    if (audio_) audio_->stop();

    control_->stop(notifyClient, code);
    videoUDP_->close();
    audioUDP_->close();

    std::shared_ptr<VirtualDisplay> display = std::exchange(display_, nullptr);
    std::shared_ptr<DisplayArrangement> arrangement = std::exchange(arrangement_, nullptr);
    torn_ = true;  // an arrangement that arrives later is put back where it arrives
    if (park && display) {
        auto parked = std::make_shared<ParkedDisplay>();
        parked->displayID = display->displayID();
        parked->display = std::move(display);
        parked->arrangement = std::move(arrangement);
        parked->owner = DisplayOwner{*settings_.clientFingerprint, displaySpec_};
        observer_.park(*this, std::move(parked));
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
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    Log::info(kSessionLog, "ended");
    done_ = true;
    if (observer_.ended) observer_.ended(*this);
    for (auto& then : std::exchange(thenOnEnded_, {})) then();
}

}  // namespace tolvane
