// The start of streaming: a chain of steps on the session's sequence, each of
// which stops once the session has ended.

#include <algorithm>

#include "HostCore/Media/AudioSender.h"
#include "HostCore/Media/DisplayPicker.h"
#include "HostCore/Media/VideoSender.h"
#include "HostCore/Streaming/InputInjector.h"
#include "HostCore/Streaming/Session.h"
#include "HostCore/Streaming/UDPEndpoint.h"
#include "common/Log.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

void Session::startWhenAnnounced() {
    if (streaming_ || ended()) return;
    if (parameters_.load()) {
        streaming_ = true;
        startWhenDisplayIsReady();
    } else if (!std::exchange(startWanted_, true)) {
        Log::info(kSessionLog, "start asked before ANNOUNCE; waiting for it");
    }
}

void Session::announced() {
    if (startWanted_) startWhenAnnounced();
}

void Session::displayMade(std::shared_ptr<VirtualDisplay> display) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    displayReady_ = true;
    if (teardownWaits_) {
        // The teardown came first: dropping the display removes it.
        display.reset();
        finishRestore();
        return;
    }
    if (ended()) return;
    display_ = std::move(display);
    if (streaming_) startWithDisplay();
}

void Session::startWhenDisplayIsReady() {
    if (displayReady_) startWithDisplay();
}

// The display (the virtual one, else the main display), then the
// arrangement, made on the main loop.
void Session::startWithDisplay() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    if (ended()) return;
    const std::shared_ptr<VirtualDisplay> display = display_;
    const bool arranged = arrangement_ != nullptr;
    std::uint32_t displayID;
    if (display) {
        displayID = display->displayID();
    } else {
        const std::uint32_t mainDisplay = services_.displays->mainDisplay();
        if (mainDisplay == 0 || !services_.displays->isActive(mainDisplay)) {
            end("no virtual display", true, SessionEnd::hostFailure);
            return;
        }
        displayID = mainDisplay;
        Log::warn("display", "no virtual display; streaming display " + std::to_string(displayID) + " instead");
    }
    if (!(makeMain_ && display && !arranged)) {
        startArranged(displayID, nullptr);
        return;
    }
    // The reply holds the session, so that an arrangement made after an end
    // still reaches the teardown's restore.
    services_.main->postWithReply(
        [displays = services_.displays, displayID, file = services_.displayLayoutFile] {
            return DisplayArrangement::makeMain(displays, displayID, file);
        },
        *sequence_,
        [self = shared_from_this(), displayID](std::shared_ptr<DisplayArrangement> arrangement) {
            self->startArranged(displayID, std::move(arrangement));
        });
}

void Session::startArranged(std::uint32_t displayID, std::shared_ptr<DisplayArrangement> arrangement) {
    const bool stopped = ended();
    if (arrangement) {
        // After the teardown took the arrangement, this one is put back here.
        if (stopped && torn_)
            services_.main->post([late = std::move(arrangement)] { late->restore(); });
        else
            arrangement_ = std::move(arrangement);
    }
    if (stopped) return;
    displayID_ = displayID;
    onSequence(&Session::startSenders);
}

// The senders and the input injector.
void Session::startSenders() {
    if (ended()) return;
    const StreamParameters p = *parameters_.load();
    if (p.packetSize != p.askedPacketSize) {
        Log::warn(kSessionLog, "client asked for packet size " + std::to_string(p.askedPacketSize) + "; using " +
                                std::to_string(p.packetSize) +
                                (p.videoSealed() ? " so sealed video fits a 1500-byte MTU" : ""));
    }
    VideoSender::rsInit();
    auto videoSender = std::make_shared<VideoSender>(
        videoUDP_, static_cast<int>(p.packetSize), static_cast<int>(p.minFec), 20,
        p.videoSealed() ? std::optional<common::Bytes>(key_) : std::nullopt, services_.videoFrameBuffers,
        // The sender asks from its own thread.
        common::bindWeak(weak_from_this(),
                         [](Session* self) {
                             self->onSequence([](Session& s) {
                                 if (s.video_) s.video_->requestKeyframe();
                             });
                         }),
        *services_.clock, *services_.scheduler);
    videoSender->update(static_cast<int>(p.fps), static_cast<int>(p.encoderKbps));
    auto audioSender = std::make_shared<AudioSender>(audioUDP_, key_, keyID_, p.audioSealed(),
                                                     static_cast<std::uint32_t>(p.audioPacketMs), p.audioIvRollover());

    // The desktop's sharing (input and the clipboard go through it) before
    // the injector asks whether input works.
    if (services_.desktopSharing) {
        auto shared = services_.desktopSharing->begin(
            common::bindWeak(weak_from_this(), [](Session* self, const common::Status& why) {
                const bool person = why.code() == common::StatusCode::cancelled;
                self->end(why.message(), true, person ? SessionEnd::disconnectedOnMac : SessionEnd::hostFailure);
            }));
        if (shared.ok()) {
            sharing_ = *shared;
        } else {
            Log::warn(kSessionLog, "the desktop's sharing did not start: " + shared.status().text());
        }
    }
    std::weak_ptr<ScreenshotPointer> pointer = screenshotPointer_;
    auto injector = std::make_shared<InputInjector>(
        displayID_, *services_.inputEvents,
        InputInjector::Observer{.keyDown = common::bindWeak(pointer, &ScreenshotPointer::keyDown),
                                .leftMouseUp = common::bindWeak(pointer, &ScreenshotPointer::leftMouseUp)},
        *services_.clock, *services_.scheduler);
    const platform::Rect bounds = services_.displays->bounds(displayID_);
    injector->setPicture(DisplayPicker::picture(bounds.width, bounds.height, double(p.width), double(p.height)));
    // The setting says whether the laptop's Ctrl makes the desktop's shortcuts
    // (Command on a Mac, Ctrl here): then it stays Ctrl; otherwise the
    // laptop's Windows (or Command) key takes that role.
    injector->windowsKeyIsControl = !settings_.swapControlAndCommand;
    videoSender_ = videoSender;
    audioSender_ = audioSender;
    videoSealed_ = p.videoSealed();
    injector_ = injector;
    publish();
    if (services_.screenLock->isLocked()) setLockScreenTyping(true);
    if (!services_.inputEvents->isTrusted()) {
        Log::warn("input", "input isn't allowed: keyboard and mouse will not work until it is (see the setup window)");
    }
    // What the person typed and clicked while the stream started.
    for (const InputEvent& event : std::exchange(earlyInput_, {})) handle(event);
    onSequence(&Session::startPipelines);
}

// The pipelines, quality control and sound. A session that ends from
// here on has its pipelines stopped by the teardown, which runs after this
// step on the same sequence, and after the video's start has returned.
void Session::startPipelines() {
    if (ended()) return;
    const StreamParameters p = *parameters_.load();
    std::shared_ptr<VideoPipeline> video = services_.pipelines.video(
        VideoPipeline::Config{displayID_, static_cast<int>(p.width), static_cast<int>(p.height),
                              static_cast<int>(p.fps), static_cast<int>(p.encoderKbps), p.codec, p.colorMode},
        services_.videoFrameBuffers,
        VideoPipeline::Observer{
            .frame = common::bindWeak(std::weak_ptr<VideoSender>(videoSender_), &VideoSender::send),
            .captureStopped = common::bindWeak(weak_from_this(),
                                               [](Session* self, const std::string& reason) {
                                                   self->end("screen capture stopped (" + reason + ")", true,
                                                             SessionEnd::hostFailure);
                                               }),
            .rateLimit = common::bindWeak(weak_from_this(),
                                          [](Session* self, std::optional<int> fps) {
                                              self->onSequence([fps](Session& s) { s.encoderRateLimited(fps); });
                                          })});
    std::shared_ptr<AudioPipeline> audio = services_.pipelines.audio(
        static_cast<int>(p.audioPacketMs * 48), 96000,
        AudioPipeline::Observer{.packet = common::bindWeak(std::weak_ptr<AudioSender>(audioSender_), &AudioSender::send)});
    audio_ = audio;

    // The capture's start may wait for the compositor (a screen cast asked
    // for and answered): it runs on the global pool, so that the client's
    // input and messages go on meanwhile. The pipeline is the session's once
    // it has started; a teardown that comes first waits for it.
    startingVideo_ = true;
    common::globalPool().async([video, self = shared_from_this()]() mutable {
        common::Status started = video->start();
        // Holds the session: the teardown may be waiting for this.
        auto& sequence = *self->sequence_;
        sequence.post([self = std::move(self), video = std::move(video), started = std::move(started)]() mutable {
            self->videoStarted(std::move(video), std::move(started));
        });
    });
}

void Session::videoStarted(std::shared_ptr<VideoPipeline> video, common::Status started) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    startingVideo_ = false;
    video_ = std::move(video);
    if (auto teardown = std::exchange(teardownAfterVideoStart_, nullptr)) {
        teardown();
        return;
    }
    if (!started.ok()) {
        Log::error("video", started.text());
        end("video failed", true, SessionEnd::hostFailure);
        return;
    }
    if (ended()) return;
    const StreamParameters p = *parameters_.load();
    const std::shared_ptr<AudioPipeline> audio = audio_;
    // A screenshot shortcut may already be showing the pointer.
    if (hidePointer_) video_->setShowsCursor(screenshotPointer_->active());

    startQuality(p.fps, p.encoderKbps);
    startAudio();
    onSequence(&Session::startWatchers);
}

// The first session on a desktop that has just started may find its sound
// server slow to answer on a busy machine, or without an output yet (the
// session manager still setting the default one up): a sound start that
// fails then left the whole session without sound. It is tried again after
// a second, then at doubling gaps up to eight seconds, while the session
// lasts; the first failure and the recovery are logged.
void Session::startAudio() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    const std::shared_ptr<AudioPipeline> audio = audio_;
    if (ended() || !audio) return;
    const common::Status status = audio->start(displayID_);
    if (status.ok()) {
        if (audioRetryGap_.count() > 0) Log::info("audio", "the computer's sound streams now");
        audioRetryGap_ = {};
        return;
    }
    audio->stop();
    if (audioRetryGap_.count() == 0) Log::warn("audio", status.text() + "; trying again");
    audioRetryGap_ = std::clamp(audioRetryGap_ * 2, std::chrono::milliseconds(1000), std::chrono::milliseconds(8000));
    audioRetry_ = sequence_->postDelayed(audioRetryGap_, common::bindWeak(weak_from_this(), &Session::startAudio));
}

// Output muting, the display watcher, the display list, the report's
// base and the statistics timer.
void Session::startWatchers() {
    if (ended()) return;
    const StreamParameters p = *parameters_.load();
    if (settings_.muter) settings_.muter->begin();
    ownDisplay_ = displayID_;
    shownDisplay_ = displayID_;
    streamSize_ = {double(p.width), double(p.height)};
    // The watcher lives on the session's sequence and tells it there.
    std::weak_ptr<Session> weak = weak_from_this();
    displayWatcher_ =
        DisplayWatcher::make(services_.displays, common::bindWeak(weak, &Session::displaysChanged), *sequence_);
    fullyStarted_ = true;
    publish();
    const std::shared_ptr<VirtualDisplay> display = display_;

    sendDisplays();
    const std::string videoText = p.videoSealed() ? "encrypted, AES-128-GCM" : "not encrypted";
    const std::string audioText =
        p.audioSealed() ? (p.audioIvRollover() ? "encrypted, IV with roll-over count" : "encrypted") : "not encrypted";
    Log::info(kSessionLog, "streaming (color mode " + std::to_string(p.colorMode) + ", packet size " +
                            std::to_string(p.packetSize) + ", min FEC " + std::to_string(p.minFec) + ", video " +
                            videoText + ", audio " + audioText + ")");
    if (observer_.streaming) observer_.streaming(*this);

    SessionReport base;
    base.start = startedAt_;
    base.end = startedAt_;
    base.client = clientIP_;
    base.clientName = settings_.clientName;
    base.width = p.width;
    base.height = p.height;
    base.fps = p.fps;
    base.codec = p.codec == VideoCodec::hevc ? "HEVC" : "H.264";
    base.bitrateKbps = p.bitrateKbps;
    base.display = display ? std::to_string(display->pixelWidth()) + "x" + std::to_string(display->pixelHeight()) +
                                 " @" + std::to_string(static_cast<std::int64_t>(display->refreshRate()))
                           : "display " + std::to_string(displayID_);
    base.source = "live";

    statistics_.started(std::move(base));
    statsTimer_ = sequence_->postRepeating(std::chrono::seconds(5), common::bindWeak(weak, &Session::sampleStatistics));
    publish();
}

}  // namespace tolvane
