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

void Session::onSequence(void (Session::*step)()) {
    sequence_->post([weak = weak_from_this(), step] {
        if (auto self = weak.lock()) ((*self).*step)();
    });
}

void Session::construct(std::shared_ptr<ParkedDisplay> adopted) {
    std::weak_ptr<Session> weak = weak_from_this();
    sequence_ = std::make_shared<common::Sequence>("session", common::globalPool(), *services_.scheduler);
    auto sequence = sequence_;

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

    // The control thread hands each message to the session's sequence, in order.
    const auto post = [weak, sequence](auto work) {
        sequence->post([weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    };
    control_->onStart = [weak] {
        if (auto self = weak.lock()) self->startStreaming();
    };
    control_->onKeyframeRequest = [post] {
        post([](Session& self) {
            {
                std::lock_guard guard(self.lock_);
                ++self.keyframeRequests_;
            }
            if (auto video = self.video()) video->requestKeyframe();
        });
    };
    control_->onInput = [post](const InputEvent& event) {
        post([event](Session& self) { self.handle(event); });
    };
    control_->onSilence = [post] {
        post([](Session& self) {
            if (auto injector = self.injector()) injector->releaseAll();
        });
    };
    control_->onClipboard = [post](common::ByteView payload) {
        post([bytes = common::Bytes(payload.begin(), payload.end())](Session& self) {
            self.tolvaneClientSeen();
            if (auto clipboard = self.clipboard()) clipboard->receive(bytes);
        });
    };
    control_->onQualityReport = [post](const QualityReport& report) {
        post([report](Session& self) { self.handleQuality(report); });
    };
    control_->onExtension = [post](std::uint16_t type, common::ByteView payload) {
        post([type, bytes = common::Bytes(payload.begin(), payload.end())](Session& self) {
            self.handleExtension(type, bytes);
        });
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

    startCheck_ = sequence_->postDelayed(std::chrono::seconds(20), [weak] {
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
        sequence_->post([self = shared_from_this(), display = std::move(display)]() mutable {
            self->displayMade(std::move(display));
        });
    } else {
        // Made on the pool (it waits for the display to appear); the result
        // goes to the session's sequence, and the session lives until then.
        const DisplaySpec spec = displaySpec_;
        auto services = services_;
        common::globalPool().async([self = shared_from_this(), sequence, spec, services] {
            std::shared_ptr<VirtualDisplay> display;
            try {
                display = VirtualDisplay::create(*services.virtualDisplays, *services.displays, spec.pixelWidth,
                                                 spec.pixelHeight, spec.hz, spec.hiDPI, "Korvel",
                                                 services.displayTimeout, *services.clock, services.displayWaits);
            } catch (const VirtualDisplay::Error& e) {
                Log::error("display", std::string("could not create virtual display: ") + e.what());
            }
            sequence->post([self, display = std::move(display)]() mutable { self->displayMade(std::move(display)); });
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
        onSequence(&Session::startWhenDisplayIsReady);
    } else if (firstWait) {
        Log::info(kSession, "start asked before ANNOUNCE; waiting for it");
    }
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

bool Session::stepStops() const {
    std::lock_guard guard(lock_);
    return ended_;
}

void Session::displayMade(std::shared_ptr<VirtualDisplay> display) {
    displayReady_ = true;
    if (teardownWaits_) {
        // The teardown came first: dropping the display removes it.
        display.reset();
        finishRestore();
        return;
    }
    if (stepStops()) return;
    {
        std::lock_guard guard(lock_);
        display_ = std::move(display);
    }
    if (startQueued_) startWithDisplay();
}

void Session::startWhenDisplayIsReady() {
    startQueued_ = true;
    if (displayReady_) startWithDisplay();
}

// 1-3. The display (the virtual one, else the main display), then the
// arrangement, made on the main loop.
void Session::startWithDisplay() {
    if (stepStops()) return;
    std::shared_ptr<VirtualDisplay> display;
    bool arranged;
    {
        std::lock_guard guard(lock_);
        display = display_;
        arranged = arrangement_ != nullptr;
    }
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
        [displays = services_.displays, displayID] { return DisplayArrangement::makeMain(displays, displayID); },
        *sequence_,
        [self = shared_from_this(), displayID](std::shared_ptr<DisplayArrangement> arrangement) {
            self->startArranged(displayID, std::move(arrangement));
        });
}

void Session::startArranged(std::uint32_t displayID, std::shared_ptr<DisplayArrangement> arrangement) {
    bool ended;
    std::shared_ptr<DisplayArrangement> late;
    {
        std::lock_guard guard(lock_);
        ended = ended_;
        if (arrangement) {
            // After the teardown took the arrangement, this one is put back here.
            if (ended && torn_)
                late = std::move(arrangement);
            else
                arrangement_ = std::move(arrangement);
        }
    }
    if (late) services_.main->post([late] { late->restore(); });
    if (ended) return;
    displayID_ = displayID;
    onSequence(&Session::startSenders);
}

// 4-10. The senders and the input injector.
void Session::startSenders() {
    if (stepStops()) return;
    const StreamParameters p = *parameters();
    if (p.packetSize != p.askedPacketSize) {
        Log::warn(kSession, "client asked for packet size " + std::to_string(p.askedPacketSize) + "; using " +
                                std::to_string(p.packetSize) +
                                (p.videoSealed() ? " so sealed video fits a 1500-byte MTU" : ""));
    }
    VideoSender::rsInit();
    auto videoSender = std::make_shared<VideoSender>(
        videoUDP_, static_cast<int>(p.packetSize), static_cast<int>(p.minFec), 20,
        p.videoSealed() ? std::optional<common::Bytes>(key_) : std::nullopt, *services_.clock);
    std::weak_ptr<Session> weak = weak_from_this();
    videoSender->onNeedKeyframe = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto video = self->video()) video->requestKeyframe();
    };
    videoSender->update(static_cast<int>(p.fps), static_cast<int>(p.encoderKbps));
    auto audioSender = std::make_shared<AudioSender>(audioUDP_, key_, keyID_, p.audioSealed(),
                                                     static_cast<std::uint32_t>(p.audioPacketMs), p.audioIvRollover());

    auto injector =
        std::make_shared<InputInjector>(displayID_, *services_.inputEvents, *services_.clock, *services_.scheduler);
    const platform::Rect bounds = services_.displays->bounds(displayID_);
    injector->setPicture(DisplayPicker::picture(bounds.width, bounds.height, double(p.width), double(p.height)));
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
        videoSender_ = videoSender;
        audioSender_ = audioSender;
        videoSealed_ = p.videoSealed();
        injector_ = injector;
    }
    if (services_.screenLock->isLocked()) setLockScreenTyping(true);
    if (!services_.inputEvents->isTrusted()) {
        Log::warn("input", "no Accessibility permission: keyboard and mouse will not work until it is granted");
    }
    onSequence(&Session::startPipelines);
}

// 11-19. The pipelines, quality control and sound. A session that ends from
// here on has its pipelines stopped by the teardown, which runs after this
// step on the same sequence.
void Session::startPipelines() {
    if (stepStops()) return;
    const StreamParameters p = *parameters();
    std::shared_ptr<VideoSender> videoSender;
    std::shared_ptr<AudioSender> audioSender;
    {
        std::lock_guard guard(lock_);
        videoSender = videoSender_;
        audioSender = audioSender_;
    }
    std::shared_ptr<VideoPipeline> video = services_.pipelines.video(VideoPipeline::Config{
        displayID_, static_cast<int>(p.width), static_cast<int>(p.height), static_cast<int>(p.fps),
        static_cast<int>(p.encoderKbps), p.codec, p.colorMode});
    std::weak_ptr<VideoSender> weakSender = videoSender;
    video->onFrame = [weakSender](EncodedFrame frame) {
        if (auto sender = weakSender.lock()) sender->send(std::move(frame));
    };
    std::weak_ptr<Session> weak = weak_from_this();
    video->onCaptureStopped = [weak](const std::string& reason) {
        if (auto self = weak.lock())
            self->end("screen capture stopped (" + reason + ")", true, SessionEnd::hostFailure);
    };
    std::shared_ptr<AudioPipeline> audio = services_.pipelines.audio(static_cast<int>(p.audioPacketMs * 48), 96000);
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

    try {
        video->start();
    } catch (const std::exception& e) {
        Log::error("video", e.what());
        end("video failed", true, SessionEnd::hostFailure);
        return;
    }
    if (hide) video->setShowsCursor(false);
    if (stepStops()) return;

    startQuality(p.fps, p.encoderKbps);
    try {
        audio->start(displayID_);
    } catch (const std::exception& e) {
        Log::warn("audio", e.what());
        audio->stop();
    }
    onSequence(&Session::startWatchers);
}

// 20-28. Output muting, the display watcher, the display list, the report's
// base and the statistics timer.
void Session::startWatchers() {
    if (stepStops()) return;
    const StreamParameters p = *parameters();
    if (muter) muter->begin();
    {
        std::lock_guard guard(lock_);
        ownDisplay_ = displayID_;
        shownDisplay_ = displayID_;
        streamSize_ = {double(p.width), double(p.height)};
    }
    std::weak_ptr<Session> weak = weak_from_this();
    auto watcher = DisplayWatcher::make(
        services_.displays,
        [weak] {
            if (auto self = weak.lock()) self->displaysChanged();
        },
        *services_.scheduler, *services_.main);
    std::shared_ptr<VirtualDisplay> display;
    {
        std::lock_guard guard(lock_);
        displayWatcher_ = watcher;
        fullyStarted_ = true;
        display = display_;
    }

    sendDisplays();
    const std::string videoText = p.videoSealed() ? "encrypted, AES-128-GCM" : "not encrypted";
    const std::string audioText =
        p.audioSealed() ? (p.audioIvRollover() ? "encrypted, IV with roll-over count" : "encrypted") : "not encrypted";
    Log::info(kSession, "streaming (color mode " + std::to_string(p.colorMode) + ", packet size " +
                            std::to_string(p.packetSize) + ", min FEC " + std::to_string(p.minFec) + ", video " +
                            videoText + ", audio " + audioText + ")");
    if (onStreaming) onStreaming(clientIP_);

    SessionReport base;
    base.start = startedAt_;
    base.end = startedAt_;
    base.client = clientIP_;
    base.width = p.width;
    base.height = p.height;
    base.fps = p.fps;
    base.codec = p.codec == VideoCodec::hevc ? "HEVC" : "H.264";
    base.bitrateKbps = p.bitrateKbps;
    base.display = display ? std::to_string(display->pixelWidth()) + "x" + std::to_string(display->pixelHeight()) +
                                 " @" + std::to_string(static_cast<std::int64_t>(display->refreshRate()))
                           : "display " + std::to_string(displayID_);
    base.source = "live";

    auto timer = sequence_->postRepeating(std::chrono::seconds(5), [weak] {
        if (auto self = weak.lock()) self->sampleStatistics();
    });
    std::lock_guard guard(lock_);
    reportBase_ = std::move(base);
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
    Log::info(kSession, "ended");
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
