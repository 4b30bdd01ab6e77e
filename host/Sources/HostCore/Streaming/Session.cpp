// Construction, the RTSP requirements, what other threads read, the
// 5-second statistics pass and the report at the end (their numbers, lines
// and the report itself are SessionStatistics').
// The start-up chain is in SessionStartup.cpp, the end and teardown in
// SessionTeardown.cpp.

#include "HostCore/Streaming/Session.h"

#include <algorithm>
#include <stdexcept>
#include <cmath>

#include "HostCore/Media/AudioSender.h"
#include "HostCore/Media/DisplayPicker.h"
#include "HostCore/Media/VideoSender.h"
#include "HostCore/Streaming/ControlStream.h"
#include "HostCore/Streaming/InputInjector.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/Streaming/UDPEndpoint.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/IPAddress.h"
#include "common/Log.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {


// Draws four secure random bytes at a time and draws again while they read as 0, so the number
// given to the control stream, and later answered by connectData(), is never 0.
std::uint32_t randomConnectData() {
    for (;;) {
        std::uint8_t bytes[4];
        common::crypto::secureRandom(bytes);
        const std::uint32_t v = common::loadLE32(bytes);
        if (v != 0) return v;
    }
}

// Shared by the sessions of this process and atomic, so two sessions built at once still get
// different identities. The first session takes 1, the next 2.
std::atomic<std::uint64_t> nextIdentity{1};

}  // namespace

// Only fills in members; opening ports and posting work waits for construct(), which needs a
// shared_ptr to own the session already. Members are initialised in the order the header declares
// them, so services_ must stay declared ahead of the clock readings, the sequence and
// userActivity_, which are built from it. The wall time is kept for showing when the session
// began, the steady time for measuring how long it has run.
Session::Session(Launch launch, SessionServices services, Settings settings, Observer observer)
    : services_(std::move(services)),
      settings_(std::move(settings)),
      observer_(std::move(observer)),
      key_(std::move(launch.key)),
      keyID_(launch.keyID),
      width_(launch.width),
      height_(launch.height),
      fps_(launch.fps),
      // VDHOST_KEEP_MAIN vetoes making the virtual display main, whatever the
      // app's setting says by now.
      makeMain_(launch.makeMain && !common::environment("VDHOST_KEEP_MAIN").has_value()),
      localIP_(std::move(launch.localIP)),
      clientIP_(std::move(launch.clientIP)),
      tunneled_(launch.viaRoamwise),
      sealMask_(launch.sealMask),
      displaySpec_([&] {
          // Width and height fall back to the stream's size independently: a 1920 by 1080 launch
          // that gives only a display width of 2560 asks for a display sized from 2560 by 1080.
          const auto p = displayPixels(launch.displayWidth.value_or(launch.width),
                                       launch.displayHeight.value_or(launch.height), launch.scale);
          return DisplaySpec{static_cast<int>(p.width), static_cast<int>(p.height), p.hiDPI,
                             static_cast<int>(launch.fps)};
      }()),
      connectData_(randomConnectData()),
      startedAt_(services_.clock->wallNow()),
      startedSteady_(services_.clock->now()),
      identity_(nextIdentity++),
      sequence_(std::make_shared<common::Sequence>("session", common::globalPool(), *services_.scheduler)),
      published_(std::make_shared<const Published>()),
      userActivity_(services_.powerAssertions),
      hidePointer_(settings_.hidePointer) {
    services_.require("the session");
}

// Checks in the order written and throws at the first null, so one call reports one service. For
// the owner "the session" and no clock, the text is "the session's clock is required".
void SessionServices::require(const std::string& owner) const {
    // Takes a plain const void* so that raw pointers and the get() of shared pointers go through
    // the same test.
    const auto need = [&](const void* given, const char* what) {
        if (!given) throw std::invalid_argument(owner + "'s " + what + " is required");
    };
    need(displays.get(), "display configuration");
    need(screenLock, "screen lock");
    need(clock, "clock");
    need(scheduler, "scheduler");
    need(main, "main loop");
    need(filePacer, "file pacer");
    need(problems, "problems");
    need(videoFrameBuffers.get(), "video frame buffers");
}

// Builds in two steps because construct() hands out weak_from_this() and shared_from_this(), which
// work only once a shared_ptr owns the object. When construct() fails, the local pointer is the
// one dropped here, and the destructor then cancels the start check and the lock watch if they
// were set.
common::StatusOr<std::shared_ptr<Session>> Session::make(Launch launch, SessionServices services, Settings settings,
                                                         Observer observer) {
    // Taken before the launch is moved into the constructor; afterwards the launch must not be
    // read here.
    auto adopted = launch.adopted;
    auto session =
        std::make_shared<Session>(std::move(launch), std::move(services), std::move(settings), std::move(observer));
    if (auto made = session->construct(std::move(adopted)); !made.ok()) return made;
    return session;
}

// Binds the session weakly, so queued work does not prolong its life and is skipped once it is
// gone. Work that must keep the session alive captures shared_from_this() instead, as the display
// steps in construct() do.
void Session::onSequence(std::function<void(Session&)> work) {
    sequence_->post(common::bindWeak(weak_from_this(), [work = std::move(work)](Session* self) { work(*self); }));
}

// The order matters: endpoints first, then the callbacks, the start check and the lock watch, then
// the control stream's start, and the display last. A failure up to the control stream's start
// returns before the display is touched, so an adopted display is still in its ParkedDisplay then.
common::Status Session::construct(std::shared_ptr<ParkedDisplay> adopted) {
    std::weak_ptr<Session> weak = weak_from_this();
    auto sequence = sequence_;

    auto video = UDPEndpoint::create(services_.ports.video(), localIP_, 8388608, 0xA0, clientIP_);
    if (!video.ok()) return video.status();
    videoUDP_ = std::move(*video);
    auto audio = UDPEndpoint::create(services_.ports.audio(), localIP_, 8388608, 0xE0, clientIP_);
    if (!audio.ok()) {
        // The video port is already open here, and a failed construction must leave nothing open.
        videoUDP_->close();
        return audio.status();
    }
    audioUDP_ = std::move(*audio);

    // The shortcut watcher's verdicts come from its own thread.
    const std::function<void(std::function<void(Session&)>)> post = common::bindWeak(
        weak, [](Session* self, std::function<void(Session&)> work) { self->onSequence(std::move(work)); });
    // Stays empty when there is no finder.
    std::function<bool()> toolOnScreen;
    if (services_.finder) toolOnScreen = ScreenshotPointer::toolWindowOnScreen(services_.finder);
    // A screenshot tool that needs the pointer overrides the hide setting. With hidePointer_ true,
    // the cursor is shown for needsPointer true and hidden for false; with hidePointer_ false it
    // is shown either way. The setting is read when the task runs, so a change made in the
    // meantime counts.
    screenshotPointer_ = std::make_shared<ScreenshotPointer>([post](bool needsPointer) {
        post([needsPointer](Session& self) {
            if (self.video_) self.video_->setShowsCursor(needsPointer ? true : !self.hidePointer_);
        });
    }, std::move(toolOnScreen), nullptr, *services_.scheduler);

    // The control thread hands each message to the session's sequence, in order.
    ControlStream::Observer control;
    // One of two triggers for the same step; the first ping on the video port, set below, is the
    // other. Both may fire, so the step they post has to cope with being asked twice.
    control.start = common::bindWeak(weak, &Session::startStreaming);
    control.keyframeRequest = [post] {
        post([](Session& self) {
            self.statistics_.keyframeRequested();
            if (self.video_) self.video_->requestKeyframe();
        });
    };
    // The event is copied into the task, because the reference may not outlive this call while the
    // task runs later.
    control.input = [post](const InputEvent& event) {
        post([event](Session& self) { self.handle(event); });
    };
    control.silence = [post] {
        post([](Session& self) {
            if (self.injector_) self.injector_->releaseAll();
        });
    };
    // The payload is only a view, so its bytes are copied before posting. The message also marks
    // the client as the companion client, even while clipboard_ is still empty.
    control.clipboard = [post](common::ByteView payload) {
        post([bytes = common::Bytes(payload.begin(), payload.end())](Session& self) {
            self.tolvaneClientSeen();
            if (self.clipboard_) self.clipboard_->receive(bytes);
        });
    };
    control.qualityReport = [post](const QualityReport& report) {
        post([report](Session& self) { self.handleQuality(report); });
    };
    control.extension = [post](std::uint16_t type, common::ByteView payload) {
        post([type, bytes = common::Bytes(payload.begin(), payload.end())](Session& self) {
            self.handleExtension(type, bytes);
        });
    };
    // Calls end() directly instead of posting it, so ended() already holds when this returns and
    // start-up steps still queued can see it. A dropped client is told apart from a clean end
    // because only the former may have its display kept.
    control.ended = common::bindWeak(weak, [](Session* self, const std::string& reason, bool dropped) {
        self->end(reason, false, dropped ? SessionEnd::clientDropped : SessionEnd::clean);
    });
    control_ = std::make_shared<ControlStream>(services_.ports.control(), key_, connectData_, std::move(control),
                                               *services_.clock);
    // Set before start(), so the stream knows which client to expect from its first moment.
    control_->expectClient(clientIP_);
    // What the sequence's tasks read of construction is in place before
    // the control stream can post any.
    startCheck_ = sequence_->postDelayed(std::chrono::seconds(20), common::bindWeak(weak, [](Session* self) {
        // Both tests are needed: the session may be streaming by now, or may have ended earlier
        // and not been destroyed yet.
        if (!self->streaming_ && !self->ended())
            self->end("the client never started streaming", false, SessionEnd::clean);
    }));
    // The returned id is kept because the destructor needs it to remove the watch.
    lockWatch_ = services_.screenLock->watch([post](bool locked) {
        post([locked](Session& self) { self.lockChanged(locked); });
    });

    // Started only now because its callbacks may post as soon as it runs. On failure the two UDP
    // endpoints are closed here, and the timer and the lock watch go with the session.
    if (auto started = control_->start(); !started.ok()) {
        closePorts();
        return started;
    }

    videoUDP_->setOnFirstPing(common::bindWeak(weak, &Session::startStreaming));

    // Moves the display out and clears the parked holder's pointer, so that holder no longer keeps
    // or hands on a display this session now uses.
    if (adopted && adopted->display) {
        std::shared_ptr<VirtualDisplay> display = std::move(adopted->display);
        adopted->display = nullptr;
        Log::info("display", "reusing virtual display " + std::to_string(display->displayID()) +
                                 " from this device's dropped session");
        // The arrangement is put in place before displayMade() runs, since that continues the
        // start-up chain. Posting keeps both on the sequence even though the display is ready at
        // once.
        sequence_->post([self = shared_from_this(), display = std::move(display),
                         arrangement = adopted->arrangement]() mutable {
            self->arrangement_ = std::move(arrangement);
            self->displayMade(std::move(display));
        });
    } else {
        // Made on the pool (it waits for the display to appear); the result
        // goes to the session's sequence, and the session lives until then.
        const DisplaySpec wanted = displaySpec_;
        // The pool task works on its own copy of the services, so it does not touch the session's
        // members off the sequence.
        auto services = services_;
        common::globalPool().async([self = shared_from_this(), sequence, wanted, services] {
            std::shared_ptr<VirtualDisplay> display;
            auto made = VirtualDisplay::create(*services.virtualDisplays, *services.displays, wanted.pixelWidth,
                                               wanted.pixelHeight, wanted.hz, wanted.hiDPI, "Korvel",
                                               services.displayTimeout, *services.clock, services.displayWaits);
            if (made.ok()) {
                display = std::move(made).value();
            } else {
                // A failure is logged but still posted as a null display, so displayMade() runs in
                // both cases and nothing is left waiting for an answer.
                Log::error("display", "could not create virtual display: " + made.status().message());
            }
            sequence->post([self, display = std::move(display)]() mutable { self->displayMade(std::move(display)); });
        });
    }
    return {};
}

// The lock watch is absent when construction failed before it was set, hence the test.
Session::~Session() {
    common::crypto::wipe(key_);
    startCheck_.cancel();
    if (lockWatch_) services_.screenLock->unwatch(*lockWatch_);
}

// Closes the two UDP endpoints only; the control stream is not touched here. Either may be null.
void Session::closePorts() {
    if (videoUDP_) videoUDP_->close();
    if (audioUDP_) audioUDP_->close();
}

// A missing address is refused like a wrong one. The counter's old value is tested, so only the
// first stray request is logged and a repeating sender cannot flood the log.
bool Session::acceptsRTSP(const std::optional<std::string>& from) {
    // The client's address, also in its IPv4-mapped form.
    if (from && common::ipv4Text(*from) == clientIP_) return true;
    if (strayRTSP_++ == 0) {
        Log::warn("rtsp", "ignoring RTSP from " + from.value_or("an unknown address") + ", which is not the client");
    }
    return false;
}

bool Session::announce(const SDPAttributes& values) {
    auto parsed = std::make_shared<const StreamParameters>(
        StreamParameters::parse(values, {width_, height_, fps_, sealMask_}));
    std::shared_ptr<const StreamParameters> none;
    // Stores the settings only if none are there yet, in one atomic step, so of two ANNOUNCEs at
    // once exactly one wins. They are stored before announced() is posted, so that step finds
    // them.
    if (!parameters_.compare_exchange_strong(none, std::move(parsed))) {
        Log::warn("rtsp", "ignoring another ANNOUNCE for this session; the first one stands");
        return false;
    }
    Log::info(kSessionLog, StreamParameters::describe(values, sealMask_));
    onSequence(&Session::announced);
    return true;
}

std::optional<StreamParameters> Session::parameters() const {
    const auto p = parameters_.load();
    return p ? std::optional<StreamParameters>(*p) : std::nullopt;
}

// Undoes the offset of end_: 0 means still running, and a stored 3 is the SessionEnd whose value
// is 2.
std::optional<SessionEnd> Session::endedWhy() const {
    const int value = end_.load();
    return value == 0 ? std::nullopt : std::optional<SessionEnd>(static_cast<SessionEnd>(value - 1));
}

void Session::startStreaming() {
    onSequence(&Session::startWhenAnnounced);
}

// Builds a fresh snapshot instead of editing the old one, so a reader holding the previous one
// keeps a consistent view. Changes to these members stay invisible to other threads until this is
// called again.
void Session::publish() {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    auto p = std::make_shared<Published>();
    p->fullyStarted = fullyStarted_;
    p->tvClient = tvClient_;
    p->ownDisplay = ownDisplay_;
    p->shownDisplay = shownDisplay_;
    p->streamSize = streamSize_;
    p->clipboard = clipboard_;
    p->injector = injector_;
    statistics_.fillStatus(p->statistics);
    published_.store(std::move(p));
}

// Does nothing before the video sender exists. Without a running pipeline the capture fields keep
// their defaults, while the sender's and the socket's numbers are still sampled. Publishing comes
// last so that status() shows this pass.
void Session::sampleStatistics() {
    if (!videoSender_) return;
    VideoSender::Stats st = videoSender_->takeStats();
    const auto counters = videoUDP_->takeSendCounters();
    SessionStatistics::Sample sample;
    if (video_) {
        sample.skipped = video_->takeFramesSkipped();
        const VideoPipeline::CaptureStalls stalls = video_->takeCaptureStalls();
        sample.captureStalls = stalls.count;
        sample.longestCaptureStallMs = stalls.longestMs;
        if (auto odd = video_->takeOddFrames()) {
            Log::info("stats", "capture frames not drawn: " + *odd +
                                   (services_.screenLock->isLocked() ? " (the screen is locked)" : ""));
        }
    }
    sample.frames = st.frames;
    sample.bytes = st.bytes;
    sample.idr = st.idr;
    sample.maxFrame = st.maxFrame;
    sample.packets = st.packets;
    sample.dropped = st.dropped;
    sample.sendRetries = static_cast<std::int64_t>(counters.retries);
    sample.sendFailures = static_cast<std::int64_t>(counters.failures);
    sample.readyMs = std::move(st.readyMs);
    sample.packetizeUs = std::move(st.packetizeUs);
    for (const auto& line : statistics_.sample(std::move(sample), videoSealed_)) Log::info("stats", line);
    publish();
}

// The statistics may give no report; then nothing is stored or logged.
void Session::writeReport(const std::string& reason) {
    auto report = statistics_.report(services_.clock->wallNow(), reason, tvClient_);
    if (!report) return;
    report->append(*services_.problems);
    for (const auto& line : statistics_.reportLines(*report)) Log::info("report", line);
}

// Starts from the published statistics and lays the launch's fixed facts over them, so it needs
// nothing that belongs to the sequence.
HostStatus Session::status() const {
    HostStatus s = published()->statistics;
    s.streaming = true;
    s.client = clientIP_;
    s.viaRoamwise = tunneled_;
    s.since = startedAt_;
    s.clientName = settings_.clientName;
    return s;
}

// Counted from the clock's own epoch, not from the session's start; sinceStart() gives the latter.
double Session::uptime() const {
    return std::chrono::duration<double>(services_.clock->now().time_since_epoch()).count();
}

double Session::sinceStart() const {
    return std::chrono::duration<double>(services_.clock->now() - startedSteady_).count();
}

// Reads one snapshot for both the display and the stream size. Two separate reads could pair a new
// display with the old size during a switch. Gives nothing while no display is shown.
std::optional<platform::Point> Session::pointOnShownDisplay(int x, int y, int refWidth, int refHeight) const {
    const auto state = published();
    const std::optional<std::uint32_t> shown = state->shownDisplay;
    const std::pair<double, double> size = state->streamSize;
    if (!shown) return std::nullopt;
    return DisplayPicker::pointOn(services_.displays->bounds(*shown), size.first, size.second, x, y, refWidth,
                                  refHeight);
}

// The setting is stored even when no video runs yet. Hiding still leaves the cursor visible while
// the screenshot pointer is active, the same rule its callback in construct() follows.
void Session::setHidePointer(bool hide) {
    onSequence([hide](Session& self) {
        self.hidePointer_ = hide;
        if (self.video_) self.video_->setShowsCursor(hide ? self.screenshotPointer_->active() : true);
    });
}

}  // namespace tolvane
