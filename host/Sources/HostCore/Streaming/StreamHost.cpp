#include "HostCore/Streaming/StreamHost.h"

#include <arpa/inet.h>

#include <cmath>
#include <limits>
#include <thread>

#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Core/Log.h"
#include "HostCore/Core/X509.h"
#include "HostCore/GameStream/XMLEscape.h"
#include "HostCore/Media/DisplayPicker.h"
#include "HostCore/Streaming/InputInjector.h"
#include "common/Files.h"
#include "common/Strings.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace {

constexpr common::Duration kTeardownWait = std::chrono::seconds(10);
constexpr common::Duration kReleaseWait = std::chrono::seconds(5);

// VDHOST_SCALE as a number; 1.5 when absent or not a number.
double scaleFromEnvironment() {
    const auto text = common::environment("VDHOST_SCALE");
    if (!text || text->empty()) return 1.5;
    try {
        std::size_t used = 0;
        const double v = std::stod(*text, &used);
        if (used != text->size() || !std::isfinite(v)) return 1.5;
        return v;
    } catch (...) {
        return 1.5;
    }
}

std::optional<std::string> queryValue(const HTTPRequest& request, const char* name) {
    auto it = request.query.find(name);
    if (it == request.query.end()) return std::nullopt;
    return it->second;
}

const char* endText(StreamHost::ShutdownReason r) {
    switch (r) {
        case StreamHost::ShutdownReason::quitting:
            return "host shutting down";
        case StreamHost::ShutdownReason::sessionChanged:
            return "the Mac's user session is changing";
        case StreamHost::ShutdownReason::restarting:
            return "the Mac is restarting";
    }
    return "host shutting down";
}

SessionEnd endReason(StreamHost::ShutdownReason r) {
    switch (r) {
        case StreamHost::ShutdownReason::quitting:
            return SessionEnd::hostQuitting;
        case StreamHost::ShutdownReason::sessionChanged:
            return SessionEnd::sessionChanged;
        case StreamHost::ShutdownReason::restarting:
            return SessionEnd::restarting;
    }
    return SessionEnd::hostQuitting;
}

}  // namespace

StreamHost::StreamHost(SessionServices services)
    : scale(scaleFromEnvironment()),
      makeVirtualMain(!common::environment("VDHOST_KEEP_MAIN").has_value()),
      services_(std::move(services)) {
    services_.require("StreamHost");
}

StreamHost::~StreamHost() {
    std::unique_ptr<RTSPServer> server;
    {
        std::lock_guard guard(rtspLock_);
        server = std::move(rtsp_);
    }
    server.reset();
    std::lock_guard guard(lock_);
    parkTimer_.cancel();
}

void StreamHost::start() {
    std::weak_ptr<StreamHost> weak = weak_from_this();
    const PortLayout ports = services_.ports;
    auto server = std::make_unique<RTSPServer>(
        ports.rtsp(),
        [weak, ports](const RTSPRequest& request) {
            auto self = weak.lock();
            if (!self) return RTSPAnswer{"503 Service Unavailable", {}, {}};
            return rtsp(request, self->session(), &StreamHost::recordAnnounce, ports);
        },
        *services_.scheduler);
    server->start();
    std::unique_ptr<RTSPServer> old;
    {
        std::lock_guard guard(rtspLock_);
        old = std::exchange(rtsp_, std::move(server));
    }
}

std::uint16_t StreamHost::rtspPort() const {
    std::lock_guard guard(const_cast<std::mutex&>(rtspLock_));
    return rtsp_ ? rtsp_->port() : 0;
}

std::shared_ptr<Session> StreamHost::session() const {
    std::lock_guard guard(lock_);
    return session_;
}

std::shared_ptr<ParkedDisplay> StreamHost::parked() const {
    std::lock_guard guard(lock_);
    return parked_;
}

void StreamHost::setSession(std::shared_ptr<Session> session) {
    const bool wasFilled = session_ != nullptr;
    session_ = std::move(session);
    const bool filled = session_ != nullptr;
    if (wasFilled != filled && onSessionChange) onSessionChange(filled);
}

HTTPResponse StreamHost::errorAnswer(int code, std::string_view message) {
    return HTTPResponse::xml("<root status_code=\"" + std::to_string(code) + "\" status_message=\"" +
                             xmlEscape(message) + "\"/>");
}

HTTPResponse StreamHost::launch(const HTTPRequest& request) {
    std::lock_guard calls(sessionCalls_);

    // 1. IPv4 only.
    std::optional<std::string> clientIP;
    if (request.remoteIP) {
        std::string text = *request.remoteIP;
        if (text.rfind("::ffff:", 0) == 0) text.erase(0, 7);
        in_addr addr{};
        if (inet_pton(AF_INET, text.c_str(), &addr) == 1) clientIP = text;
    }
    if (!clientIP) {
        Log::warn(kSessionLog, "refused " + request.path + " from " + request.remoteIP.value_or("an unknown address") +
                                ": " + std::string(ipv4OnlyMessage));
        return errorAnswer(400, ipv4OnlyMessage);
    }

    // 2. The key.
    const auto rikey = queryValue(request, "rikey");
    const auto rikeyid = queryValue(request, "rikeyid");
    const auto key = rikey ? common::fromHex(*rikey) : std::nullopt;
    const auto keyID = rikeyid ? decimalInteger(*rikeyid) : std::nullopt;
    if (!key || key->size() != 16 || !keyID) return errorAnswer(400, "missing rikey or rikeyid");

    // 3. The seal mask.
    const auto seal = sealMask(queryValue(request, "tvseal"));
    if (!seal) return errorAnswer(400, "tvseal must be a number");

    // 4. The mode, refused outside what a stream can be.
    const auto modeText = queryValue(request, "mode");
    const Mode m = mode(modeText);
    if (!modeInRange(m)) {
        Log::warn(kSessionLog, "refused " + request.path + ": mode " + modeText.value_or("") + " is out of range");
        return errorAnswer(400, "mode must be within 320x240x10 and 8192x8192x240");
    }

    // 5. The session URL.
    std::string host = request.localIP.value_or("0.0.0.0");
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string url = "rtsp://" + host + ":" + std::to_string(services_.ports.rtsp());

    // 6. The client's certificate.
    std::optional<std::string> fingerprint;
    if (request.peerCertDER) fingerprint = X509::fingerprint(*request.peerCertDER);

    // 7. Replace a running session.
    if (auto running = session()) {
        const auto& runningFingerprint = running->settings().clientFingerprint;
        if (fingerprint && runningFingerprint && *fingerprint == *runningFingerprint) {
            Log::info(kSessionLog, "the same device launched again; replacing its session");
            running->end("replaced by a new launch from the same device", true, SessionEnd::replacedBySameDevice);
        } else {
            Log::info(kSessionLog, "another device launched; replacing the running session");
            running->end("taken over by another device", true, SessionEnd::replacedByOtherDevice);
        }
    }

    // 8. Wait for earlier teardowns.
    if (!waitForTeardowns(kTeardownWait)) {
        Log::error(kSessionLog, "the last session took over 10 s to shut down; starting anyway");
    }

    // 9-11. The display for this client.
    const bool tunneled = *clientIP == "127.0.0.1" || *clientIP == "::1";
    std::optional<RoamwiseLink> link;
    if (tunneled && tunnelLink) link = tunnelLink(fingerprint);
    const StartSize start = startSize(m.width, m.height, tunneled, link);
    if (start.note) Log::info("roamwise", *start.note);
    const auto pixels = Session::displayPixels(start.width, start.height, scale);
    const DisplaySpec spec{static_cast<int>(pixels.width), static_cast<int>(pixels.height), pixels.hiDPI,
                           static_cast<int>(m.fps)};

    // 12. A parked display of this client.
    auto adopted = adoptParked(fingerprint, spec);
    if (!adopted) {
        if (auto flag = releaseParked("the next launch is another device or another display size")) {
            waitFor(flag, kReleaseWait);
        }
    }

    // 13-14. The session.
    Session::Launch l;
    l.key = *key;
    l.keyID = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*keyID)));
    l.width = m.width;
    l.height = m.height;
    l.displayWidth = start.width;
    l.displayHeight = start.height;
    l.fps = m.fps;
    l.scale = scale;
    l.makeMain = makeVirtualMain;
    l.localIP = request.localIP;
    l.clientIP = *clientIP;
    l.sealMask = *seal;
    l.adopted = adopted;
    std::shared_ptr<Session> session;
    // Counted before it exists: its end call may come at any time after.
    teardowns_.enter();
    try {
        session = Session::make(std::move(l), services_, sessionSettings(request, fingerprint), sessionObserver());
    } catch (const std::exception& e) {
        teardowns_.leave();
        Log::error(kSessionLog, std::string("launch failed: ") + e.what());
        if (adopted && adopted->display) release(adopted, "the launch failed", *services_.scheduler, *services_.main);
        return errorAnswer(503, e.what());
    }

    // 15. Make it current and answer.
    {
        std::lock_guard guard(lock_);
        setSession(session);
    }
    Log::info(kSessionLog, "launch " + std::to_string(m.width) + "x" + std::to_string(m.height) + "@" +
                            std::to_string(m.fps) + " from " + *clientIP +
                            (*seal ? ", encryption bits " + std::to_string(*seal) + " fixed at launch" : ""));
    if (request.path == "/resume") {
        return HTTPResponse::xml("<root status_code=\"200\"><sessionUrl0>" + url +
                                 "</sessionUrl0><resume>1</resume></root>");
    }
    return HTTPResponse::xml("<root status_code=\"200\"><gamesession>1</gamesession><sessionUrl0>" + url +
                             "</sessionUrl0></root>");
}

Session::Settings StreamHost::sessionSettings(const HTTPRequest& request,
                                              const std::optional<std::string>& fingerprint) const {
    Session::Settings settings;
    settings.clientFingerprint = fingerprint;
    if (fingerprint && deviceName) settings.clientName = deviceName(*fingerprint);
    settings.drops = drops;
    settings.clipboardEnabled = clipboardEnabled;
    settings.micDemandEnabled = micDemandEnabled;
    settings.swapControlAndCommand = swapControlAndCommandFor(queryValue(request, "tvcmdkey"), swapControlAndCommand);
    settings.hidePointer = hidePointer();
    if (queryValue(request, "localAudioPlayMode") == "0") settings.muter = outputMuter;
    return settings;
}

Session::Observer StreamHost::sessionObserver() {
    std::weak_ptr<StreamHost> weakHost = weak_from_this();
    Session::Observer observer;
    observer.park = common::bindWeak(weakHost, [](StreamHost* host, Session&, std::shared_ptr<ParkedDisplay> display) {
        host->park(std::move(display));
    });
    observer.ended = common::bindWeak(weakHost, [](StreamHost* host, Session& s) {
        {
            std::lock_guard guard(host->lock_);
            if (host->session_.get() == &s) host->setSession(nullptr);
        }
        if (host->sessionAlerts) {
            host->sessionAlerts->left(s.identity(), s.settings().clientName, s.endedWhy().value_or(SessionEnd::clean));
        }
        host->teardowns_.leave();
    });
    if (hostSettings) {
        observer.hostSettings = [weakHost]() -> std::optional<HostSettings> {
            auto host = weakHost.lock();
            if (!host || !host->hostSettings) return std::nullopt;
            return host->hostSettings();
        };
        observer.hostSetting = [weakHost](Session&, HostSettings::Key key, bool value) {
            auto host = weakHost.lock();
            if (host && host->onHostSetting) host->onHostSetting(key, value);
        };
    }
    observer.micListening = [weakHost](Session&) {
        auto host = weakHost.lock();
        if (host && host->onMicListening) host->onMicListening();
    };
    observer.streaming = common::bindWeak(weakHost, [](StreamHost* host, Session& s) {
        if (host->sessionAlerts) host->sessionAlerts->connected(s.identity(), s.settings().clientName);
        if (host->onStreaming) host->onStreaming(s.clientIP());
    });
    observer.restartRequest = common::bindWeak(weakHost, [](StreamHost* host, Session& s) {
        const auto& name = s.settings().clientName;
        Log::info(kSessionLog, name.value_or("the laptop") + " asked to restart the Mac");
        if (!host->onRestartRequest) {
            Log::info(kSessionLog, "restart isn't available here; ignored");
            return;
        }
        host->onRestartRequest(name);
    });
    return observer;
}

bool StreamHost::waitForTeardowns(common::Duration timeout) {
    return teardowns_.wait(timeout);
}

void StreamHost::waitFor(const std::shared_ptr<common::OneShotEvent>& event, common::Duration timeout) {
    if (services_.main->runsTasksInCurrentSequence()) {
        common::MainLoop* main = services_.main;
        event->whenSignalled([main] { main->wake(); });
        main->runUntil([&] { return event->isSignalled(); }, timeout);
        return;
    }
    event->wait(timeout);
}

void StreamHost::cancel() {
    std::lock_guard calls(sessionCalls_);
    std::shared_ptr<Session> running;
    {
        std::lock_guard guard(lock_);
        running = session_;
        setSession(nullptr);
    }
    if (running) running->end("cancelled by client", true, SessionEnd::clean);
    if (!waitForTeardowns(kTeardownWait)) Log::error(kSessionLog, "teardown after /cancel took over 10 s");
    if (auto flag = releaseParked("the client cancelled")) waitFor(flag, kReleaseWait);
}

void StreamHost::disconnectFromMac() {
    std::shared_ptr<Session> running;
    {
        std::lock_guard guard(lock_);
        running = session_;
        setSession(nullptr);
    }
    if (running) running->end("disconnected on the Mac", true, SessionEnd::disconnectedOnMac);
    releaseParked("Disconnect on the Mac");
}

void StreamHost::shutdown(double timeout, ShutdownReason because) {
    const auto t = std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(timeout));
    if (auto flag = releaseParked("the host is shutting down")) waitFor(flag, t);
    auto running = session();
    if (!running) return;
    auto done = std::make_shared<common::OneShotEvent>();
    running->addOnEnded([done] { done->signal(); });
    running->end(endText(because), true, endReason(because));
    waitFor(done, t);
}

HostStatus StreamHost::status() const {
    auto s = session();
    return s ? s->status() : HostStatus{};
}

bool StreamHost::isBusy() const {
    return teardowns_.inFlight() > 0;
}

void StreamHost::sendHostSettings() {
    if (auto s = session()) s->sendHostSettings();
}

void StreamHost::setHidePointer(bool hide) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard guard(lock_);
        hidePointer_ = hide;
        s = session_;
    }
    if (s) s->setHidePointer(hide);
}

bool StreamHost::hidePointer() const {
    std::lock_guard guard(lock_);
    return hidePointer_;
}

std::optional<FileSession> StreamHost::fileSession(const std::string& fingerprint) {
    auto s = session();
    if (!s || s->settings().clientFingerprint != fingerprint || !s->fullyStarted() || s->ended()) return std::nullopt;
    FileSession f;
    f.isLocked = services_.screenLock->isLocked();
    std::weak_ptr<Session> weak = s;
    auto displays = services_.displays;
    f.movePointer = [weak, displays](int x, int y, int refWidth, int refHeight) -> std::optional<platform::Point> {
        auto s = weak.lock();
        if (!s || s->ended()) return std::nullopt;
        auto injector = s->injector();
        if (!injector) return std::nullopt;
        // A test run leaves the pointer where it is.
        if (!FileServer::testFolder()) injector->mouseMoveAbsolute(x, y, refWidth, refHeight);
        if (refWidth <= 0 || refHeight <= 0) return std::nullopt;
        return s->pointOnShownDisplay(x, y, refWidth, refHeight);
    };
    return f;
}

std::optional<ClipFile> StreamHost::clipFile(const std::string& fingerprint, std::uint32_t seq, int index) {
    auto s = session();
    if (!s || s->settings().clientFingerprint != fingerprint) return std::nullopt;
    auto sync = s->clipboard();
    if (!sync) return std::nullopt;
    return sync->clipFile(seq, index);
}

void StreamHost::park(std::shared_ptr<ParkedDisplay> display) {
    std::shared_ptr<ParkedDisplay> old;
    std::uint64_t generation;
    {
        std::lock_guard guard(lock_);
        old = std::exchange(parked_, display);
        generation = ++parkGeneration_;
    }
    if (old) release(old, "a newer display was kept", *services_.scheduler, *services_.main);
    Log::info("display", "keeping virtual display " + std::to_string(display->displayID) +
                             " for 30 s in case this device reconnects");
    auto expire = common::bindWeak(weak_from_this(), [generation](StreamHost* self) {
        std::shared_ptr<ParkedDisplay> expired;
        {
            std::lock_guard guard(self->lock_);
            if (self->parkGeneration_ != generation || !self->parked_) return;
            expired = std::exchange(self->parked_, nullptr);
        }
        release(expired, "nobody reconnected within 30 s", *self->services_.scheduler, *self->services_.main);
    });
    auto timer = common::Timer::after(*services_.scheduler, parkTime, std::move(expire));
    std::lock_guard guard(lock_);
    if (parkGeneration_ == generation) parkTimer_ = std::move(timer);
}

std::shared_ptr<ParkedDisplay> StreamHost::adoptParked(const std::optional<std::string>& fingerprint,
                                                       const DisplaySpec& spec) {
    std::lock_guard guard(lock_);
    if (!parked_ || !DisplayHandoff::canAdopt(parked_->owner, fingerprint, spec)) return nullptr;
    ++parkGeneration_;
    return std::exchange(parked_, nullptr);
}

std::shared_ptr<common::OneShotEvent> StreamHost::releaseParked(const std::string& why) {
    std::shared_ptr<ParkedDisplay> display;
    {
        std::lock_guard guard(lock_);
        display = std::exchange(parked_, nullptr);
        ++parkGeneration_;
    }
    if (!display) return nullptr;
    return release(display, why, *services_.scheduler, *services_.main);
}

std::shared_ptr<common::OneShotEvent> StreamHost::release(std::shared_ptr<ParkedDisplay> display,
                                                          const std::string& why, common::Scheduler& scheduler,
                                                          common::MainLoop& main) {
    Log::info("display", "releasing kept virtual display " + std::to_string(display->displayID) + ": " + why);
    auto done = std::make_shared<common::OneShotEvent>();
    auto arrangement = std::move(display->arrangement);
    display->arrangement = nullptr;
    display->display = nullptr;
    if (!arrangement) {
        done->signal();
        return done;
    }
    scheduler.after(std::chrono::milliseconds(800), [arrangement, done, &main] {
        main.post([arrangement, done] {
            arrangement->restore();
            done->signal();
        });
    });
    return done;
}

std::optional<std::int64_t> StreamHost::decimalInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate towards the negative side so that the lowest value fits.
    std::int64_t v = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        if (v < (lowest + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        if (v == lowest) return std::nullopt;
        return -v;
    }
    return v;
}

std::optional<int> StreamHost::sealMask(const std::optional<std::string>& text) {
    if (!text) return 0;
    const auto value = decimalInteger(*text);
    if (!value || *value < 0) return std::nullopt;
    return static_cast<int>(*value & 7);
}

StreamHost::Mode StreamHost::mode(const std::optional<std::string>& text) {
    std::vector<std::int64_t> numbers;
    for (const auto& piece : common::split(text.value_or("1920x1080x60"), 'x', false)) {
        if (auto n = decimalInteger(piece)) numbers.push_back(*n);
    }
    if (numbers.size() != 3) return Mode{};
    return Mode{numbers[0], numbers[1], numbers[2]};
}

bool StreamHost::modeInRange(const Mode& m) {
    return m.width >= 320 && m.width <= 8192 && m.height >= 240 && m.height <= 8192 && m.fps >= 10 && m.fps <= 240;
}

StreamHost::StartSize StreamHost::startSize(std::int64_t width, std::int64_t height, bool tunneled,
                                            const std::optional<RoamwiseLink>& link) {
    const std::string asked = std::to_string(width) + "x" + std::to_string(height);
    if (!tunneled) return {width, height, std::nullopt};
    if (!link || !(link->rttMs > 0)) {
        return {width, height, "tunneled launch with no round trip measured yet; starting at the requested " + asked};
    }
    const double rounded = std::round(link->rttMs);
    const std::string rtt = std::isfinite(rounded) && rounded < 9.2e18
                                ? std::to_string(static_cast<std::int64_t>(rounded))
                                : std::string("?");
    if (link->rttMs > 100 && width > 1600) {
        const std::int64_t w = (width / 2) / 2 * 2;
        const std::int64_t h = (height / 2) / 2 * 2;
        return {w, h,
                "tunneled launch, round trip " + rtt + " ms via " + link->path +
                    " (over 100 ms); starting the display at " + std::to_string(w) + "x" + std::to_string(h) +
                    " instead of " + asked};
    }
    return {width, height,
            "tunneled launch, round trip " + rtt + " ms via " + link->path + "; starting at the requested " + asked};
}

bool StreamHost::swapControlAndCommandFor(const std::optional<std::string>& tvcmdkey, bool menuSetting) {
    if (!tvcmdkey) return menuSetting;
    const std::string lower = common::toLowerAscii(*tvcmdkey);
    if (lower == "ctrl") return true;
    if (lower == "win") return false;
    return menuSetting;
}

}  // namespace tolvane
