/*
 * Turns launch and cancel requests into at most one current streaming session, and keeps a virtual
 * display for a while between sessions. A launch ends the running session, takes its turn, waits
 * for earlier teardowns, adopts or releases the kept display, makes the new session and stores it
 * in the slot, where the RTSP handler and the file server's calls find it. Sessions report back
 * through weakly bound callbacks that park a display, empty the slot and count the teardown as
 * finished. Two counters settle races: one number per launch or cancel tells an overtaken launch
 * to give up, and one per parking change tells a late timer to do nothing.
 */
#include "HostCore/Streaming/StreamHost.h"

#include <cmath>
#include <system_error>
#include <thread>

#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Core/X509.h"
#include "HostCore/GameStream/XMLEscape.h"
#include "HostCore/Media/DisplayPicker.h"
#include "HostCore/Streaming/InputInjector.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Strings.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace {

// The error lines in launch and cancel spell out these 10 s, so they change together with this
// value.
constexpr common::Duration kTeardownWait = std::chrono::seconds(10);
// A release puts the monitors back 0.8 s after it starts, so this limit has to stay well above
// that.
constexpr common::Duration kReleaseWait = std::chrono::seconds(5);

// VDHOST_SCALE as a number; 1.5 when absent or not a number.
double scaleFromEnvironment() {
    const auto text = common::environment("VDHOST_SCALE");
    if (!text || text->empty()) return 1.5;
    try {
        std::size_t used = 0;
        const double v = std::stod(*text, &used);
        // The whole text must be a number: "2x" parses as 2 but uses one character of two, so it
        // gives 1.5. stod also accepts "inf" and "nan", which the finite check turns down; text it
        // can't read or that is out of range throws and ends in the catch below.
        if (used != text->size() || !std::isfinite(v)) return 1.5;
        return v;
    } catch (...) {
        return 1.5;
    }
}

const char* endText(StreamHost::ShutdownReason r) {
    switch (r) {
        case StreamHost::ShutdownReason::quitting:
            return "host shutting down";
        case StreamHost::ShutdownReason::sessionChanged:
            return "the host's user session is changing";
        case StreamHost::ShutdownReason::restarting:
            return "the host is restarting";
    }
    // The switch has no default, so a compiler can warn when a new reason lacks a case; this line
    // only serves a value outside the enumeration.
    return "host shutting down";
}

// Pairs with endText: shutdown passes both results to the same end call, so a new reason needs a
// case in each.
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

// The members are set in the order the class declares them, so sequence_ reads the scheduler from
// services_, which is filled by then, and not from the parameter, which has been moved from.
StreamHost::StreamHost(SessionServices services, Observer observer)
    : scale(scaleFromEnvironment()),
      makeVirtualMain(!common::environment("VDHOST_KEEP_MAIN").has_value()),
      services_(std::move(services)),
      observer_(std::move(observer)),
      sequence_("stream.host", common::globalPool(), *services_.scheduler) {
    services_.require("StreamHost");
}

StreamHost::~StreamHost() {
    // No request reaches the host once its RTSP server is gone; the park
    // timer and its sequence go with the members.
    rtsp_.reset();
}

common::Status StreamHost::start() {
    // weak_from_this gives an empty pointer until a shared_ptr owns the host, which is why this
    // isn't done in the constructor. A host not owned that way would answer each RTSP request with
    // 503.
    std::weak_ptr<StreamHost> weak = weak_from_this();
    const PortLayout ports = services_.ports;
    std::unique_ptr<RTSPServer> server;
    try {
        server = std::make_unique<RTSPServer>(
            ports.rtsp(),
            [weak, ports](const RTSPRequest& request) {
                // Locking keeps the host alive for the length of one request. The handler holds no
                // strong pointer, since the host owns the server that owns the handler and neither
                // would ever be freed.
                auto self = weak.lock();
                if (!self) return RTSPAnswer{"503 Service Unavailable", {}, {}};
                return rtsp(request, self->session(), &StreamHost::recordAnnounce, ports);
            },
            *services_.scheduler);
    } catch (const std::system_error& e) {
        return common::Status::fromErrno("couldn't listen on TCP port " + std::to_string(ports.rtsp()),
                                         e.code().value());
    }
    server->start();
    rtspPort_ = server->port();
    // Stored last: a failure above returns before the member is touched, and the assignment
    // destroys an earlier server only once the new one runs.
    rtsp_ = std::move(server);
    return {};
}

std::uint16_t StreamHost::rtspPort() const {
    return rtspPort_;
}

// The caller shares ownership, so the session it gets stays valid even if the slot is emptied or
// refilled right after.
std::shared_ptr<Session> StreamHost::session() const {
    return session_.load();
}

std::shared_ptr<ParkedDisplay> StreamHost::parked() const {
    std::lock_guard guard(lock_);
    return parked_;
}

void StreamHost::setSession(std::shared_ptr<Session> session) {
    const bool filled = session != nullptr;
    // The exchange gives the old content in the same step as it stores the new. Replacing one
    // session with another is filled to filled, so the observer hears nothing; whether the new one
    // is null has to be read before the move.
    const bool wasFilled = session_.exchange(std::move(session)) != nullptr;
    if (wasFilled != filled && observer_.sessionChange) observer_.sessionChange(filled);
}

std::shared_ptr<Session> StreamHost::takeSession(const Session* only) {
    std::lock_guard guard(lock_);
    auto running = session_.load();
    // The comparison is by identity and under the lock, so a replaced session that ends late can't
    // throw its successor out of the slot.
    if (only && running.get() != only) return nullptr;
    setSession(nullptr);
    return running;
}

HTTPResponse StreamHost::errorAnswer(int code, std::string_view message) {
    // The message goes into an attribute and may be an error text from below, so a quote or an
    // angle bracket in it has to be escaped to keep the XML well formed.
    return HTTPResponse::xml("<root status_code=\"" + std::to_string(code) + "\" status_message=\"" +
                             xmlEscape(message) + "\"/>");
}

// The slot is read and the number raised under one lock. A launch about to store its session
// therefore either did so before, and the session is returned here, or finds the higher number
// afterwards and ends its session itself.
std::uint64_t StreamHost::beginCall(std::shared_ptr<Session>& running, bool emptySlot) {
    std::lock_guard guard(lock_);
    running = session_.load();
    if (emptySlot) setSession(nullptr);
    const std::uint64_t call = ++calls_;
    // Wakes launches waiting for their turn so that they notice they were superseded. With launch
    // 1 at work and launch 2 waiting, launch 3 makes calls_ 3, and launch 2 gives up at once
    // instead of waiting for launch 1.
    launchTurn_.notify_all();
    return call;
}

bool StreamHost::takeLaunchTurn(std::uint64_t call) {
    std::unique_lock guard(lock_);
    launchTurn_.wait(guard, [&] { return !launching_ || superseded(call); });
    // Checked before the turn is taken, as both conditions may hold on waking; a superseded launch
    // must leave the turn to the later one.
    if (superseded(call)) return false;
    launching_ = true;
    return true;
}

void StreamHost::endLaunch() {
    std::lock_guard guard(lock_);
    launching_ = false;
    launchTurn_.notify_all();
}

// Runs on the request's thread and may block for the turn, the old teardown and a display's
// release. Each path that gives up after adopting a display must release it or leave it with the
// session that was made.
HTTPResponse StreamHost::launch(const HTTPRequest& request) {
    const auto read = LaunchRequest::read(request);
    if (const auto* refusal = std::get_if<LaunchRequest::Refusal>(&read)) {
        if (refusal->warning) Log::warn(kSessionLog, *refusal->warning);
        return errorAnswer(refusal->status, refusal->message);
    }
    const LaunchRequest& launch = std::get<LaunchRequest>(read);
    constexpr std::string_view supersededMessage = "a later launch or cancel came first";

    // A running session gives way to the new launch.
    std::shared_ptr<Session> running;
    // The old session stays in the slot until its ended callback takes it out, so the observer
    // isn't told of an empty slot before then.
    const std::uint64_t call = beginCall(running, false);
    if (running) {
        const auto& runningFingerprint = running->settings().clientFingerprint;
        // Both fingerprints must be known and equal; a client without one counts as another
        // device.
        if (launch.clientFingerprint && runningFingerprint && *launch.clientFingerprint == *runningFingerprint) {
            Log::info(kSessionLog, "the same device launched again; replacing its session");
            running->end("replaced by a new launch from the same device", true, SessionEnd::replacedBySameDevice);
        } else {
            Log::info(kSessionLog, "another device launched; replacing the running session");
            running->end("taken over by another device", true, SessionEnd::replacedByOtherDevice);
        }
    }
    // The running session was ended before this wait, so its teardown goes on while the launch
    // waits for its turn.
    if (!takeLaunchTurn(call)) return errorAnswer(503, supersededMessage);
    // Gives the turn back on every return below. It is made only once the turn is held, because on
    // the superseded path it would clear the flag of another launch.
    struct Turn {
        StreamHost* host;
        ~Turn() { host->endLaunch(); }
    } turn{this};

    // Comes before the search for a kept display, so that one the old session parks while it tears
    // down can be adopted below.
    if (!waitForTeardowns(kTeardownWait)) {
        Log::error(kSessionLog, "the last session took over 10 s to shut down; starting anyway");
    }

    // The display for this client: a parked one of its own, else a new one.
    // A loopback client came through Roamwise only when the agent reports
    // its session; else it is a tunnel of the person's own (ssh -L).
    std::optional<RoamwiseLink> link;
    if (launch.loopback() && observer_.tunnelLink) link = observer_.tunnelLink(launch.clientFingerprint);
    if (launch.loopback() && !link) Log::info(kSessionLog, "a launch from this computer that Roamwise didn't bring: a local tunnel");
    const StartSize start = startSize(launch.mode.width, launch.mode.height, link.has_value(), link);
    if (start.note) Log::info("roamwise", *start.note);
    // The shape comes from the start size, not the requested one, because that is the size the
    // display will have. A 2560x1440 request over a 150 ms link looks for a kept display that fits
    // 1280x720 at this scale.
    const auto pixels = Session::displayPixels(start.width, start.height, scale);
    const DisplaySpec shape{static_cast<int>(pixels.width), static_cast<int>(pixels.height), pixels.hiDPI,
                            static_cast<int>(launch.mode.fps)};
    auto adopted = adoptParked(launch.clientFingerprint, shape);
    if (!adopted) {
        // Null means nothing was kept and there is nothing to wait for. Otherwise the monitors
        // should be back in place before a new virtual display is made; after 5 s the launch goes
        // on regardless.
        if (auto flag = releaseParked("the next launch is another device or another display size")) {
            waitFor(flag, kReleaseWait);
        }
    }
    // An adopted display is no longer in parked_, so neither the timer nor a later call would
    // release it. The test on its display field skips a record that has already been emptied.
    const auto giveUp = [&](const std::string& why) {
        if (adopted && adopted->display) release(adopted, why, *services_.main);
    };
    Session::Settings settings = sessionSettings(launch);
    // Remembered here because the settings are moved into the session, and the value it was made
    // with is compared again after the session is in the slot.
    const bool hidesPointer = settings.hidePointer;
    {
        std::lock_guard guard(lock_);
        // An early way out that saves making a session for nothing. It settles nothing for later:
        // a call can still arrive while the session is being made, so the check is repeated when
        // the slot is filled.
        if (superseded(call)) {
            giveUp("a later launch or cancel came first");
            return errorAnswer(503, supersededMessage);
        }
    }

    // The session.
    Session::Launch l;
    l.key = launch.key;
    l.keyID = launch.keyID;
    l.width = launch.mode.width;
    l.height = launch.mode.height;
    // The stream keeps the size the client asked for, while the display may start smaller, as
    // startSize decided.
    l.displayWidth = start.width;
    l.displayHeight = start.height;
    l.fps = launch.mode.fps;
    l.scale = scale;
    l.makeMain = makeVirtualMain;
    l.localIP = launch.localIP;
    l.clientIP = launch.clientIP;
    l.viaRoamwise = link.has_value();
    l.sealMask = launch.sealMask;
    l.adopted = adopted;
    // Counted before it exists: its end call may come at any time after.
    teardowns_.enter();
    auto made = [&]() -> common::StatusOr<std::shared_ptr<Session>> {
        try {
            return Session::make(std::move(l), services_, std::move(settings), sessionObserver());
        } catch (const std::exception& e) {
            // What the session's constructor throws (a service missing, no
            // thread to be had) fails the launch the same way.
            return common::Status::failed(e.what());
        }
    }();
    if (!made.ok()) {
        // No session came out of this, so the count is given back here; for a session that was
        // made, its ended callback does it. A count left behind would make later launches wait out
        // the full 10 s.
        teardowns_.leave();
        const std::string why = made.status().text();
        Log::error(kSessionLog, "launch failed: " + why);
        giveUp("the launch failed");
        return errorAnswer(503, why);
    }
    std::shared_ptr<Session> session = std::move(*made);

    // Make it current, unless a later call came meanwhile, and answer.
    bool current = false;
    {
        std::lock_guard guard(lock_);
        // Check and store share one hold of the lock; between two separate ones a cancel could
        // find the slot empty and this session would then start after it.
        current = !superseded(call);
        if (current) setSession(session);
    }
    if (!current) {
        Log::info(kSessionLog, "a later launch or cancel came while this launch started its session; ending it");
        // The session was never in the slot, so no other call can reach it to end it. Its ended
        // callback still lowers the teardown count.
        session->end(std::string(supersededMessage), true, SessionEnd::clean);
        return errorAnswer(503, supersededMessage);
    }
    // A change of the setting that came while the session was made: the
    // change either saw this session in the slot or is seen here.
    if (const bool hide = hidePointer_; hide != hidesPointer) session->setHidePointer(hide);
    if (observer_.launched) observer_.launched(launch.clientIP);
    Log::info(kSessionLog, "launch " + std::to_string(launch.mode.width) + "x" + std::to_string(launch.mode.height) +
                               "@" + std::to_string(launch.mode.fps) + " from " + launch.clientIP +
                               (launch.sealMask ? ", encryption bits " + std::to_string(launch.sealMask) +
                                                      " fixed at launch"
                                                : ""));
    std::string host = launch.localIP.value_or("0.0.0.0");
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1"
    // becomes "[::1]".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string url = "rtsp://" + host + ":" + std::to_string(services_.ports.rtsp());
    if (launch.resume()) {
        return HTTPResponse::xml("<root status_code=\"200\"><sessionUrl0>" + url +
                                 "</sessionUrl0><resume>1</resume></root>");
    }
    return HTTPResponse::xml("<root status_code=\"200\"><gamesession>1</gamesession><sessionUrl0>" + url +
                             "</sessionUrl0></root>");
}

// Takes the host's settings as they are at this launch. The name is looked up only for a client
// with a fingerprint, and the muter is handed over only when the launch asks for muted outputs.
Session::Settings StreamHost::sessionSettings(const LaunchRequest& launch) const {
    Session::Settings settings;
    settings.clientFingerprint = launch.clientFingerprint;
    if (launch.clientFingerprint && observer_.deviceName) {
        settings.clientName = observer_.deviceName(*launch.clientFingerprint);
    }
    settings.drops = drops;
    settings.clipboardEnabled = clipboardEnabled;
    settings.micDemandEnabled = micDemandEnabled;
    settings.swapControlAndCommand = launch.swapsControlAndCommand(swapControlAndCommand);
    settings.hidePointer = hidePointer();
    if (launch.muteHostOutputs) settings.muter = outputMuter;
    return settings;
}

// The callbacks hold the host weakly: the host's slot owns the session and the session owns these
// callbacks, so a strong pointer would keep both alive for good.
Session::Observer StreamHost::sessionObserver() {
    std::weak_ptr<StreamHost> weakHost = weak_from_this();
    Session::Observer observer;
    observer.park = common::bindWeak(weakHost, [](StreamHost* host, Session&, std::shared_ptr<ParkedDisplay> display) {
        host->park(std::move(display));
    });
    observer.ended = common::bindWeak(weakHost, [](StreamHost* host, Session& s) {
        // The order matters: leave comes last because it lets a waiting launch go on, and by then
        // this session must be out of the slot. After a cancel or a replacement the slot no longer
        // holds it, and takeSession changes nothing.
        host->takeSession(&s);
        if (host->sessionAlerts) {
            host->sessionAlerts->left(s.identity(), s.settings().clientName, s.endedWhy().value_or(SessionEnd::clean));
        }
        host->teardowns_.leave();
    });
    // The observer is fixed at construction, so testing it once here is enough and the callback
    // can call it without another test.
    if (observer_.hostSettings) {
        observer.hostSettings = [weakHost]() -> std::optional<HostSettings> {
            auto host = weakHost.lock();
            if (!host) return std::nullopt;
            return host->observer_.hostSettings();
        };
        observer.hostSetting = common::bindWeak(weakHost, [](StreamHost* host, Session&, HostSettings::Key key,
                                                             bool value) {
            if (host->observer_.hostSetting) host->observer_.hostSetting(key, value);
        });
    }
    observer.streaming = common::bindWeak(weakHost, [](StreamHost* host, Session& s) {
        if (host->sessionAlerts) host->sessionAlerts->connected(s.identity(), s.settings().clientName);
    });
    observer.restartRequest = common::bindWeak(weakHost, [](StreamHost* host, Session& s) {
        const auto& name = s.settings().clientName;
        Log::info(kSessionLog, name.value_or("the laptop") + " asked to restart this computer");
        if (!host->observer_.restartRequest) {
            Log::info(kSessionLog, "restart isn't available here; ignored");
            return;
        }
        // The answer may come long after the request; a weak pointer lets the session go
        // meanwhile, and the reply is then dropped.
        std::weak_ptr<Session> asking = s.shared_from_this();
        host->observer_.restartRequest(name, [asking](const RestartReply& reply) {
            if (auto session = asking.lock()) session->sendRestartReply(reply);
        });
    });
    return observer;
}

bool StreamHost::waitForTeardowns(common::Duration timeout) {
    return teardowns_.wait(timeout);
}

// On the main loop a plain wait would block the very task that signals a display's release, so the
// loop keeps running until the event or the time limit. The signal may come from another thread
// and has to wake the loop to have the condition checked again. The callback captures the loop and
// not the host, since it can still run after a time-out.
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
    std::shared_ptr<Session> running;
    beginCall(running, true);
    if (running) running->end("cancelled by client", true, SessionEnd::clean);
    if (!waitForTeardowns(kTeardownWait)) Log::error(kSessionLog, "teardown after /cancel took over 10 s");
    // Released only after the teardown wait, so that a display the ending session parked goes as
    // well and isn't kept for a client that has left.
    if (auto flag = releaseParked("the client cancelled")) waitFor(flag, kReleaseWait);
}

void StreamHost::disconnectFromMac() {
    // Takes the session without a new call number, so a launch under way isn't superseded by this.
    const auto running = takeSession();
    if (running) running->end("disconnected on the host", true, SessionEnd::disconnectedOnMac);
    releaseParked("Disconnect on the host");
}

// The two waits follow each other, so a timeout of 5 can take up to 10 s. The session stays in the
// slot until its own ended callback removes it.
void StreamHost::shutdown(double timeout, ShutdownReason because) {
    const auto t = std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(timeout));
    if (auto flag = releaseParked("the host is shutting down")) waitFor(flag, t);
    auto running = session();
    if (!running) return;
    auto done = std::make_shared<common::OneShotEvent>();
    // Registered before the end call, so that a teardown which finishes quickly can't slip past
    // unnoticed.
    running->addOnEnded([done] { done->signal(); });
    running->end(endText(because), true, endReason(because));
    waitFor(done, t);
}

HostStatus StreamHost::status() const {
    auto s = session();
    return s ? s->status() : HostStatus{};
}

bool StreamHost::isBusy() const {
    // The count and the slot differ: after a cancel the slot is empty while the session still
    // winds down, and during a launch the count rises before the session exists.
    return teardowns_.inFlight() > 0;
}

void StreamHost::sendHostSettings() {
    if (auto s = session()) s->sendHostSettings();
}

void StreamHost::setHidePointer(bool hide) {
    // Stored before the slot is read, while launch fills the slot before it reads this value.
    // Whichever way the two interleave, at least one side sees the other's change; with either
    // order reversed, a change could be missed by both.
    hidePointer_ = hide;
    // A launch under way reads the setting again once its session is in the
    // slot.
    if (auto s = session()) s->setHidePointer(hide);
}

bool StreamHost::hidePointer() const {
    return hidePointer_;
}

std::optional<FileSession> StreamHost::fileSession(const std::string& fingerprint) {
    auto s = session();
    // A session without a fingerprint matches no client, since an empty optional never equals a
    // string.
    if (!s || s->settings().clientFingerprint != fingerprint || !s->fullyStarted() || s->ended()) return std::nullopt;
    FileSession f;
    f.isLocked = services_.screenLock->isLocked();
    // The caller may keep the result after the session is gone, so the callback holds it weakly
    // and checks on each call whether it has ended. The lock state, in contrast, is read once,
    // here.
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
    // Unlike fileSession this doesn't ask for a fully started session, only for the right client
    // and a clipboard.
    if (!s || s->settings().clientFingerprint != fingerprint) return std::nullopt;
    auto sync = s->clipboard();
    if (!sync) return std::nullopt;
    return sync->clipFile(seq, index);
}

void StreamHost::park(std::shared_ptr<ParkedDisplay> display) {
    // Read before the display is moved into parked_, as the log line at the end still needs it.
    const auto id = display->displayID;
    std::shared_ptr<ParkedDisplay> old;
    {
        std::lock_guard guard(lock_);
        old = std::exchange(parked_, std::move(display));
        // Ties the timer to this one parking. Parked as 1 and then adopted, the number becomes 2,
        // so a timer run that still carries 1 finds a mismatch and leaves alone whatever is parked
        // by then.
        const std::uint64_t generation = ++parkGeneration_;
        parkTimer_ = sequence_.postDelayed(parkTime, common::bindWeak(weak_from_this(), [generation](StreamHost* self) {
                                               self->expireParked(generation);
                                           }));
    }
    if (old) release(old, "a newer display was kept", *services_.main);
    Log::info("display", "keeping virtual display " + std::to_string(id) + " for 30 s in case this device reconnects");
}

void StreamHost::expireParked(std::uint64_t generation) {
    TOLVANE_CHECK_SEQUENCE(onSequence_);
    std::shared_ptr<ParkedDisplay> expired;
    {
        std::lock_guard guard(lock_);
        // Adopted, released or replaced since: its timer was cancelled, but
        // this run may have started before that.
        if (parkGeneration_ != generation || !parked_) return;
        expired = std::exchange(parked_, nullptr);
    }
    release(expired, "nobody reconnected within 30 s", *services_.main);
}

std::shared_ptr<ParkedDisplay> StreamHost::adoptParked(const std::optional<std::string>& fingerprint,
                                                       const DisplaySpec& shape) {
    std::lock_guard guard(lock_);
    // A display that doesn't fit stays parked with its timer running; it is for the caller to
    // release it.
    if (!parked_ || !DisplayHandoff::canAdopt(parked_->owner, fingerprint, shape)) return nullptr;
    // Raised in the same hold of the lock that empties the slot, because cancelling can't stop a
    // timer run that has already begun and is waiting for the lock.
    ++parkGeneration_;
    parkTimer_.cancel();
    return std::exchange(parked_, nullptr);
}

std::shared_ptr<common::OneShotEvent> StreamHost::releaseParked(const std::string& why) {
    std::shared_ptr<ParkedDisplay> display;
    {
        std::lock_guard guard(lock_);
        display = std::exchange(parked_, nullptr);
        ++parkGeneration_;
        parkTimer_.cancel();
    }
    if (!display) return nullptr;
    return release(display, why, *services_.main);
}

std::shared_ptr<common::OneShotEvent> StreamHost::release(std::shared_ptr<ParkedDisplay> display,
                                                          const std::string& why, common::MainLoop& main) {
    Log::info("display", "releasing kept virtual display " + std::to_string(display->displayID) + ": " + why);
    auto done = std::make_shared<common::OneShotEvent>();
    // Both fields are emptied here, so releasing the same record again drops nothing and signals
    // at once. The arrangement is moved out first because the delayed task needs it after the
    // display is gone.
    auto arrangement = std::move(display->arrangement);
    display->arrangement = nullptr;
    display->display = nullptr;
    // With no arrangement to put back the event is signalled before it is returned, so a caller
    // that waits on it goes straight on.
    if (!arrangement) {
        done->signal();
        return done;
    }
    // Not the host's to cancel: the monitors are put back also when the host
    // is gone by then.
    main.postDelayedDetached(std::chrono::milliseconds(800), [arrangement, done] {
        arrangement->restore();
        done->signal();
    });
    return done;
}

StreamHost::StartSize StreamHost::startSize(std::int64_t width, std::int64_t height, bool tunneled,
                                            const std::optional<RoamwiseLink>& link) {
    const std::string asked = std::to_string(width) + "x" + std::to_string(height);
    if (!tunneled) return {width, height, std::nullopt};
    // Written as a negation so that NaN, which compares false with everything, also counts as not
    // measured.
    if (!link || !(link->rttMs > 0)) {
        return {width, height, "tunneled launch with no round trip measured yet; starting at the requested " + asked};
    }
    const double rounded = std::round(link->rttMs);
    // Casting a double beyond the range of a 64-bit integer is undefined, and that range ends just
    // above 9.2e18; such values and infinity are logged as "?".
    const std::string rtt = std::isfinite(rounded) && rounded < 9.2e18
                                ? std::to_string(static_cast<std::int64_t>(rounded))
                                : std::string("?");
    // Both limits are exclusive and the time is compared unrounded: 100 ms or a width of 1600
    // keeps the requested size, while 100.4 ms counts as slow although the log shows 100.
    if (link->rttMs > 100 && width > 1600) {
        // Halves and then rounds down to an even number: 2560 gives 1280, and 1706 gives 853 and
        // then 852.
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

}  // namespace tolvane
