// Construction, the RTSP requirements and the state other threads read.
// The start-up chain is in SessionStartup.cpp, the end and teardown in
// SessionTeardown.cpp.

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
      identity_(nextIdentity++),
      userActivity_(services_.powerAssertions) {}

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
        const DisplaySpec wanted = displaySpec_;
        auto services = services_;
        common::globalPool().async([self = shared_from_this(), sequence, wanted, services] {
            std::shared_ptr<VirtualDisplay> display;
            try {
                display = VirtualDisplay::create(*services.virtualDisplays, *services.displays, wanted.pixelWidth,
                                                 wanted.pixelHeight, wanted.hz, wanted.hiDPI, "Korvel",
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
    Log::info(kSessionLog, StreamParameters::describe(values, sealMask_));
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
        Log::info(kSessionLog, "start asked before ANNOUNCE; waiting for it");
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

}  // namespace tolvane
