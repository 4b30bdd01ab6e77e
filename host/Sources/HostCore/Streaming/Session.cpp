// Construction, the RTSP requirements, the start of streaming, and the end
// and teardown of a session.

#include "HostCore/Streaming/Session.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Core/Log.h"
#include "HostCore/Media/AudioSender.h"
#include "HostCore/Media/DisplayPicker.h"
#include "HostCore/Media/VideoSender.h"
#include "HostCore/Streaming/ControlStream.h"
#include "HostCore/Streaming/IPv4Text.h"
#include "HostCore/Streaming/InputInjector.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/Streaming/UDPEndpoint.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {

constexpr const char* kSession = "session";

std::uint32_t randomConnectData() {
    for (;;) {
        std::uint8_t bytes[4];
        common::crypto::secureRandom(bytes);
        const std::uint32_t v = common::loadLE32(bytes);
        if (v != 0) return v;
    }
}

std::atomic<std::uint64_t> nextIdentity{1};

// Waits `delay` on the scheduler's clock.
void waitOn(common::Scheduler& scheduler, common::Duration delay) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    scheduler.after(delay, [done] { done->set_value(); });
    future.wait();
}

}  // namespace

Session::Session(Launch launch, SessionServices services)
    : services_(std::move(services)),
      key_(std::move(launch.key)),
      keyID_(launch.keyID),
      width_(launch.width),
      height_(launch.height),
      fps_(launch.fps),
      scale_(launch.scale),
      // VDHOST_KEEP_MAIN vetoes making the virtual display main, whatever the
      // app's setting says by now.
      makeMain_(launch.makeMain && !common::environment("VDHOST_KEEP_MAIN").has_value()),
      localIP_(std::move(launch.localIP)),
      clientIP_(std::move(launch.clientIP)),
      tunneled_(clientIP_ == "127.0.0.1" || clientIP_ == "::1"),
      sealMask_(launch.sealMask),
      displaySpec_([&] {
          const auto p = displayPixels(launch.displayWidth.value_or(launch.width),
                                       launch.displayHeight.value_or(launch.height), launch.scale);
          return DisplaySpec{static_cast<int>(p.width), static_cast<int>(p.height), p.hiDPI,
                             static_cast<int>(launch.fps)};
      }()),
      connectData_(randomConnectData()),
      startedAt_(services_.clock->wallNow()),
      startedSteady_(services_.clock->now()),
      identity_(nextIdentity++) {}

std::shared_ptr<Session> Session::make(Launch launch, SessionServices services) {
    auto adopted = launch.adopted;
    auto session = std::make_shared<Session>(std::move(launch), std::move(services));
    session->construct(std::move(adopted));
    return session;
}

void Session::construct(std::shared_ptr<ParkedDisplay> adopted) {
    std::weak_ptr<Session> weak = weak_from_this();

    control_ = std::make_shared<ControlStream>(services_.ports.control(), key_, connectData_, *services_.clock);
    control_->expectClient(clientIP_);

    videoUDP_ = UDPEndpoint::create(services_.ports.video(), localIP_, 8388608, 0xA0, clientIP_);
    try {
        audioUDP_ = UDPEndpoint::create(services_.ports.audio(), localIP_, 8388608, 0xE0, clientIP_);
    } catch (...) {
        videoUDP_->close();
        throw;
    }

    screenshotPointer_ = std::make_shared<ScreenshotPointer>([weak](bool needsPointer) {
        auto self = weak.lock();
        if (!self) return;
        auto video = self->video();
        if (!video) return;
        bool hide;
        {
            std::lock_guard guard(self->lock_);
            hide = self->hidePointer_;
        }
        video->setShowsCursor(needsPointer ? true : !hide);
    }, nullptr, nullptr, *services_.scheduler);

    control_->onStart = [weak] {
        if (auto self = weak.lock()) self->startStreaming();
    };
    control_->onKeyframeRequest = [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock_);
            ++self->keyframeRequests_;
        }
        if (auto video = self->video()) video->requestKeyframe();
    };
    control_->onInput = [weak](const InputEvent& event) {
        if (auto self = weak.lock()) self->handle(event);
    };
    control_->onSilence = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto injector = self->injector()) injector->releaseAll();
    };
    control_->onClipboard = [weak](common::ByteView payload) {
        auto self = weak.lock();
        if (!self) return;
        self->tolvaneClientSeen();
        if (auto clipboard = self->clipboard()) clipboard->receive(payload);
    };
    control_->onQualityReport = [weak](const QualityReport& report) {
        if (auto self = weak.lock()) self->handleQuality(report);
    };
    control_->onExtension = [weak](std::uint16_t type, common::ByteView payload) {
        if (auto self = weak.lock()) self->handleExtension(type, payload);
    };
    control_->onEnded = [weak](const std::string& reason, bool dropped) {
        if (auto self = weak.lock()) self->end(reason, false, dropped ? SessionEnd::clientDropped : SessionEnd::clean);
    };
    try {
        control_->start();
    } catch (...) {
        closePorts();
        throw;
    }

    lockWatch_ = services_.screenLock->watch([weak](bool locked) {
        if (auto self = weak.lock()) self->lockChanged(locked);
    });

    videoUDP_->setOnFirstPing([weak] {
        if (auto self = weak.lock()) self->startStreaming();
    });

    startCheck_ = common::Timer::after(*services_.scheduler, std::chrono::seconds(20), [weak] {
        auto self = weak.lock();
        if (!self) return;
        bool idle;
        {
            std::lock_guard guard(self->lock_);
            idle = !self->streaming_ && !self->ended_;
        }
        if (idle) self->end("the client never started streaming", false, SessionEnd::clean);
    });

    if (adopted && adopted->display) {
        std::shared_ptr<VirtualDisplay> display = std::move(adopted->display);
        adopted->display = nullptr;
        {
            std::lock_guard guard(lock_);
            arrangement_ = adopted->arrangement;
        }
        Log::info("display", "reusing virtual display " + std::to_string(display->displayID()) +
                                 " from this device's dropped session");
        std::promise<std::shared_ptr<VirtualDisplay>> ready;
        ready.set_value(std::move(display));
        std::lock_guard guard(lock_);
        displayTask_ = ready.get_future().share();
    } else {
        const DisplaySpec spec = displaySpec_;
        auto promise = std::make_shared<std::promise<std::shared_ptr<VirtualDisplay>>>();
        {
            std::lock_guard guard(lock_);
            displayTask_ = promise->get_future().share();
        }
        auto services = services_;
        common::globalPool().async([promise, spec, services] {
            std::shared_ptr<VirtualDisplay> display;
            try {
                display = VirtualDisplay::create(*services.virtualDisplays, *services.displays, spec.pixelWidth,
                                                 spec.pixelHeight, spec.hz, spec.hiDPI, "Korvel",
                                                 services.displayTimeout, *services.clock, services.displayWaits);
            } catch (const VirtualDisplay::Error& e) {
                Log::error("display", std::string("could not create virtual display: ") + e.what());
            }
            promise->set_value(std::move(display));
        });
    }
}

Session::~Session() {
    startCheck_.cancel();
    if (lockWatch_) services_.screenLock->unwatch(*lockWatch_);
}

void Session::closePorts() {
    if (videoUDP_) videoUDP_->close();
    if (audioUDP_) audioUDP_->close();
}

bool Session::acceptsRTSP(const std::optional<std::string>& from) {
    if (from) {
        std::string_view rest = *from;
        if (rest.starts_with("::ffff:")) rest.remove_prefix(7);
        if (ipv4Text(rest) && rest == clientIP_) return true;
    }
    bool first;
    {
        std::lock_guard guard(lock_);
        first = strayRTSP_++ == 0;
    }
    if (first) {
        Log::warn("rtsp", "ignoring RTSP from " + from.value_or("an unknown address") + ", which is not the client");
    }
    return false;
}

bool Session::announce(const SDPAttributes& values) {
    const StreamParameters parameters = StreamParameters::parse(values, {width_, height_, fps_, sealMask_});
    bool taken = false;
    bool pending = false;
    {
        std::lock_guard guard(lock_);
        if (!parameters_) {
            parameters_ = parameters;
            taken = true;
            pending = startWanted_ && !streaming_ && !ended_;
        }
    }
    if (!taken) {
        Log::warn("rtsp", "ignoring another ANNOUNCE for this session; the first one stands");
        return false;
    }
    Log::info(kSession, StreamParameters::describe(values, sealMask_));
    if (pending) startStreaming();
    return true;
}

std::optional<StreamParameters> Session::parameters() const {
    std::lock_guard guard(lock_);
    return parameters_;
}

void Session::startStreaming() {
    bool launch = false;
    bool firstWait = false;
    {
        std::lock_guard guard(lock_);
        if (streaming_ || ended_) return;
        if (parameters_) {
            streaming_ = true;
            launch = true;
        } else {
            firstWait = !startWanted_;
            startWanted_ = true;
        }
    }
    if (launch) {
        common::globalPool().async([self = shared_from_this()] { self->runStartup(); });
    } else if (firstWait) {
        Log::info(kSession, "start asked before ANNOUNCE; waiting for it");
    }
}

void Session::onMain(const std::function<void()>& work) {
    if (services_.main->isLoopThread()) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    services_.main->post([&work, done] {
        work();
        done->set_value();
    });
    future.wait();
}

void Session::restoreArrangement() {
    std::shared_ptr<DisplayArrangement> arrangement;
    {
        std::lock_guard guard(lock_);
        arrangement = std::move(arrangement_);
        arrangement_ = nullptr;
    }
    if (arrangement) onMain([&] { arrangement->restore(); });
}

double Session::uptime() const {
    return std::chrono::duration<double>(services_.clock->now().time_since_epoch()).count();
}

std::shared_ptr<VideoPipeline> Session::video() const {
    std::lock_guard guard(lock_);
    return video_;
}

std::shared_ptr<VideoSender> Session::videoSender() const {
    std::lock_guard guard(lock_);
    return videoSender_;
}

void Session::runStartup() {
    const auto isEnded = [this] {
        std::lock_guard guard(lock_);
        return ended_;
    };

    // 1-2. The display: the virtual one, else the main display.
    DisplayFuture task;
    {
        std::lock_guard guard(lock_);
        task = displayTask_;
    }
    std::shared_ptr<VirtualDisplay> display = task.valid() ? task.get() : nullptr;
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
    bool arranged;
    {
        std::lock_guard guard(lock_);
        if (ended_) return;
        display_ = display;
        arranged = arrangement_ != nullptr;
    }

    // 3. Make the virtual display the main display.
    if (makeMain_ && display && !arranged) {
        std::shared_ptr<DisplayArrangement> arrangement;
        onMain([&] { arrangement = DisplayArrangement::makeMain(services_.displays, displayID); });
        {
            std::lock_guard guard(lock_);
            arrangement_ = arrangement;
        }
        if (isEnded()) {
            restoreArrangement();
            return;
        }
    }

    // 4. The announced settings.
    const StreamParameters p = *parameters();
    const std::int64_t W = p.width, H = p.height, F = p.fps, B = p.bitrateKbps, R = p.encoderKbps;
    const std::int64_t S = p.packetSize, minFec = p.minFec, D = p.audioPacketMs;
    const bool hevc = p.codec == VideoCodec::hevc;
    const int csc = p.colorMode;
    if (S != p.askedPacketSize) {
        Log::warn(kSession, "client asked for packet size " + std::to_string(p.askedPacketSize) + "; using " +
                                std::to_string(S) + (p.videoSealed() ? " so sealed video fits a 1500-byte MTU" : ""));
    }

    // 5-7. The senders.
    VideoSender::rsInit();
    auto videoSender =
        std::make_shared<VideoSender>(videoUDP_, static_cast<int>(S), static_cast<int>(minFec), 20,
                                      p.videoSealed() ? std::optional<common::Bytes>(key_) : std::nullopt, *services_.clock);
    std::weak_ptr<Session> weak = weak_from_this();
    videoSender->onNeedKeyframe = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto video = self->video()) video->requestKeyframe();
    };
    videoSender->update(static_cast<int>(F), static_cast<int>(R));
    auto audioSender = std::make_shared<AudioSender>(audioUDP_, key_, keyID_, p.audioSealed(),
                                                     static_cast<std::uint32_t>(D), p.audioIvRollover());
    {
        std::lock_guard guard(lock_);
        videoSender_ = videoSender;
        audioSender_ = audioSender;
        videoSealed_ = p.videoSealed();
    }

    // 8. The input injector.
    auto injector =
        std::make_shared<InputInjector>(displayID, *services_.inputEvents, *services_.clock, *services_.scheduler);
    const platform::Rect bounds = services_.displays->bounds(displayID);
    injector->setPicture(DisplayPicker::picture(bounds.width, bounds.height, double(W), double(H)));
    injector->swapControlAndCommand = swapControlAndCommand;
    std::weak_ptr<ScreenshotPointer> pointer = screenshotPointer_;
    injector->onKeyDown = [pointer](std::uint16_t keyCode, std::uint64_t flags) {
        if (auto p = pointer.lock()) p->keyDown(keyCode, flags);
    };
    injector->onLeftMouseUp = [pointer] {
        if (auto p = pointer.lock()) p->leftMouseUp();
    };
    {
        std::lock_guard guard(lock_);
        injector_ = injector;
    }

    // 9-10.
    if (services_.screenLock->isLocked()) setLockScreenTyping(true);
    if (!services_.inputEvents->isTrusted()) {
        Log::warn("input", "no Accessibility permission: keyboard and mouse will not work until it is granted");
    }

    // 11-13. The pipelines.
    std::shared_ptr<VideoPipeline> video = services_.pipelines.video(
        VideoPipeline::Config{displayID, static_cast<int>(W), static_cast<int>(H), static_cast<int>(F),
                              static_cast<int>(R), hevc ? VideoCodec::hevc : VideoCodec::h264, csc});
    std::weak_ptr<VideoSender> weakSender = videoSender;
    video->onFrame = [weakSender](EncodedFrame frame) {
        if (auto sender = weakSender.lock()) sender->send(std::move(frame));
    };
    video->onCaptureStopped = [weak](const std::string& reason) {
        if (auto self = weak.lock())
            self->end("screen capture stopped (" + reason + ")", true, SessionEnd::hostFailure);
    };
    std::shared_ptr<AudioPipeline> audio = services_.pipelines.audio(static_cast<int>(D * 48), 96000);
    std::weak_ptr<AudioSender> weakAudio = audioSender;
    audio->onPacket = [weakAudio](const common::Bytes& opus) {
        if (auto sender = weakAudio.lock()) sender->send(opus);
    };
    bool hide;
    {
        std::lock_guard guard(lock_);
        video_ = video;
        audio_ = audio;
        hide = hidePointer_;
    }

    // 14-16. Video.
    try {
        video->start();
    } catch (const std::exception& e) {
        Log::error("video", e.what());
        end("video failed", true, SessionEnd::hostFailure);
        return;
    }
    if (hide) video->setShowsCursor(false);
    if (isEnded()) {
        video->stop();
        restoreArrangement();
        return;
    }

    // 17-19. Quality control and sound.
    startQuality(F, R);
    try {
        audio->start(displayID);
    } catch (const std::exception& e) {
        Log::warn("audio", e.what());
        audio->stop();
    }
    if (isEnded()) {
        audio->stop();
        video->stop();
        restoreArrangement();
        return;
    }

    // 20-23.
    if (muter) muter->begin();
    {
        std::lock_guard guard(lock_);
        ownDisplay_ = displayID;
        shownDisplay_ = displayID;
        streamSize_ = {double(W), double(H)};
    }
    auto watcher = DisplayWatcher::make(
        services_.displays,
        [weak] {
            if (auto self = weak.lock()) self->displaysChanged();
        },
        *services_.scheduler, *services_.main);
    bool endedNow;
    {
        std::lock_guard guard(lock_);
        endedNow = ended_;
        if (!endedNow) displayWatcher_ = watcher;
    }
    if (endedNow) watcher->stop();
    {
        std::lock_guard guard(lock_);
        fullyStarted_ = true;
    }

    // 24-26.
    sendDisplays();
    const std::string videoText = p.videoSealed() ? "encrypted, AES-128-GCM" : "not encrypted";
    const std::string audioText =
        p.audioSealed() ? (p.audioIvRollover() ? "encrypted, IV with roll-over count" : "encrypted") : "not encrypted";
    Log::info(kSession, "streaming (color mode " + std::to_string(csc) + ", packet size " + std::to_string(S) +
                            ", min FEC " + std::to_string(minFec) + ", video " + videoText + ", audio " + audioText +
                            ")");
    if (onStreaming) onStreaming(clientIP_);

    // 27. The base of the session report.
    SessionReport base;
    base.start = startedAt_;
    base.end = startedAt_;
    base.client = clientIP_;
    base.width = W;
    base.height = H;
    base.fps = F;
    base.codec = hevc ? "HEVC" : "H.264";
    base.bitrateKbps = B;
    base.display = display ? std::to_string(display->pixelWidth()) + "x" + std::to_string(display->pixelHeight()) +
                                 " @" + std::to_string(static_cast<std::int64_t>(display->refreshRate()))
                           : "display " + std::to_string(displayID);
    base.source = "live";

    // 28. The statistics timer.
    auto timer = common::Timer::every(*services_.scheduler, std::chrono::seconds(5), [weak] {
        if (auto self = weak.lock()) self->sampleStatistics();
    });
    std::lock_guard guard(lock_);
    reportBase_ = std::move(base);
    if (ended_)
        timer.cancel();
    else
        statsTimer_ = std::move(timer);
}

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
        if (!torn_) {
            onEnded_ = [previous = std::move(onEnded_), then = std::move(then)] {
                if (previous) previous();
                then();
            };
            return;
        }
    }
    then();
}

std::optional<platform::Point> Session::pointOnShownDisplay(int x, int y, int refWidth, int refHeight) const {
    std::optional<std::uint32_t> shown;
    std::pair<double, double> size;
    {
        std::lock_guard guard(lock_);
        shown = shownDisplay_;
        size = streamSize_;
    }
    if (!shown || refWidth <= 0 || refHeight <= 0) return std::nullopt;
    const platform::Rect b = services_.displays->bounds(*shown);
    const platform::Rect picture = DisplayPicker::picture(b.width, b.height, size.first, size.second);
    const double fx = (double(x) / refWidth - picture.minX()) / picture.width;
    const double fy = (double(y) / refHeight - picture.minY()) / picture.height;
    const double px = std::clamp(b.minX() + fx * b.width, b.minX(), std::max(b.minX(), b.maxX() - 1));
    const double py = std::clamp(b.minY() + fy * b.height, b.minY(), std::max(b.minY(), b.maxY() - 1));
    return platform::Point{px, py};
}

void Session::setHidePointer(bool hide) {
    std::shared_ptr<VideoPipeline> video;
    {
        std::lock_guard guard(lock_);
        hidePointer_ = hide;
        video = video_;
    }
    if (video) video->setShowsCursor(hide ? screenshotPointer_->active() : true);
}

bool Session::ended() const {
    std::lock_guard guard(lock_);
    return ended_;
}

std::optional<SessionEnd> Session::endedWhy() const {
    std::lock_guard guard(lock_);
    return endedWhy_;
}

bool Session::fullyStarted() const {
    std::lock_guard guard(lock_);
    return fullyStarted_;
}

bool Session::tvClient() const {
    std::lock_guard guard(lock_);
    return tvClient_;
}

std::shared_ptr<ClipboardSync> Session::clipboard() const {
    std::lock_guard guard(lock_);
    return clipboard_;
}

std::shared_ptr<InputInjector> Session::injector() const {
    std::lock_guard guard(lock_);
    return injector_;
}

std::optional<std::uint32_t> Session::shownDisplay() const {
    std::lock_guard guard(lock_);
    return shownDisplay_;
}

std::optional<std::uint32_t> Session::ownDisplay() const {
    std::lock_guard guard(lock_);
    return ownDisplay_;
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
    Log::info(kSession, "ending: " + reason);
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
    FilePacer::shared().reset();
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

    common::globalPool().async(
        [self = shared_from_this(), notifyClient, code, park] { self->teardown(notifyClient, code, park); });
}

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
    DisplayFuture task;
    {
        std::lock_guard guard(lock_);
        display = std::move(display_);
        display_ = nullptr;
        arrangement = std::move(arrangement_);
        arrangement_ = nullptr;
        task = std::move(displayTask_);
        displayTask_ = {};
    }
    if (park && display && clientFingerprint) {
        auto parked = std::make_shared<ParkedDisplay>();
        parked->displayID = display->displayID();
        parked->display = std::move(display);
        parked->arrangement = std::move(arrangement);
        parked->owner = DisplayOwner{*clientFingerprint, displaySpec_};
        task = {};  // the parked record holds the display from now on
        onPark(std::move(parked));
    } else {
        // A display still being made is waited for, then removed.
        if (!display && task.valid()) display = task.get();
        // The last references go now, which removes the display.
        task = {};
        display.reset();
        if (arrangement) {
            waitOn(*services_.scheduler, std::chrono::milliseconds(800));
            onMain([&] { arrangement->restore(); });
        }
    }

    Log::info(kSession, "ended");
    std::function<void()> callback;
    {
        std::lock_guard guard(lock_);
        callback = std::move(onEnded_);
        onEnded_ = nullptr;
        torn_ = true;
    }
    if (callback) callback();
}

}  // namespace tolvane
