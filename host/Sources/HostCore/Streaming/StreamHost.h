#pragma once
// The streaming-session manager: owns the RTSP server, the one running
// session and the parked virtual display; answers "/launch", "/resume" and
// "/cancel", and ends the session for the host's own reasons.
//
// Threads: launches, cancels and the host's own requests come on the callers'
// threads (HTTP requests, the main loop, a session's sequence). One lock,
// `lock_`, guards what they share: changes of the session slot, the parked
// display and the order of launches and cancels (it is held while the
// observer's sessionChange runs, which must not call back in); the slot is
// read without it. No lock is held while a launch or cancel waits. Launches
// run one at a time: a launch waits its turn without a lock, and a later
// launch or cancel supersedes one still under way, which then answers 503
// instead of starting a session. `teardowns_` counts launched sessions whose
// teardown has not finished. The parked display's time limit runs on the
// host's own sequence.
// The observer is given at construction. The settings the app changes while
// running (makeVirtualMain, the Control/Command swap, hidePointer) are safe
// to set at any time; every other setting is set before start(). start()
// and the destructor are called on the owner's thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "HostCore/Clipboard/FileSession.h"
#include "HostCore/Core/PortLayout.h"
#include "HostCore/GameStream/HTTPRequest.h"
#include "HostCore/Roamwise/RoamwiseLink.h"
#include "HostCore/Streaming/LaunchRequest.h"
#include "HostCore/Streaming/HostStatus.h"
#include "HostCore/Streaming/RTSPServer.h"
#include "HostCore/Streaming/RTSPSession.h"
#include "HostCore/Streaming/Session.h"
#include "HostCore/Streaming/ShutdownReason.h"
#include "HostCore/System/SessionAlerts.h"
#include "common/OneShotEvent.h"
#include "common/Status.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

// What the streaming host asks of the rest of the host. Each call may be
// empty; all are made from the launching request's thread or a session's
// sequence.
struct StreamHostObserver {
    // The paired laptop's name, by its certificate's fingerprint.
    std::function<std::optional<std::string>(const std::string& fingerprint)> deviceName;
    // The laptop asked to restart the host; empty: restarting isn't offered.
    // `reply` reaches the session that asked while it runs.
    std::function<void(const std::optional<std::string>& clientName, RestartReplier reply)> restartRequest;
    // The session slot became filled (true) or empty (false); runs under the
    // host's lock, so it must not call back in.
    std::function<void(bool filled)> sessionChange;
    // A launch started a session for the client at `clientIP` (dotted
    // IPv4); runs on the launching request's thread, no lock held.
    std::function<void(const std::string& clientIP)> launched;
    // The remote-access link a tunneled client came through.
    std::function<std::optional<RoamwiseLink>(const std::optional<std::string>& fingerprint)> tunnelLink;
    // The host settings the companion client sees, and a change it asks for;
    // empty: the host offers none.
    std::function<std::optional<HostSettings>()> hostSettings;
    std::function<void(HostSettings::Key, bool)> hostSetting;
};

class StreamHost : public std::enable_shared_from_this<StreamHost> {
public:
    using ShutdownReason = StreamHostShutdownReason;
    using Observer = StreamHostObserver;

    // `services` are handed to every session; their `ports` are the ports of
    // this host (the RTSP listener included). Throws std::invalid_argument
    // when they lack the video frame buffers.
    explicit StreamHost(SessionServices services, Observer observer = {});
    ~StreamHost();
    StreamHost(const StreamHost&) = delete;
    StreamHost& operator=(const StreamHost&) = delete;

    // Settings. `scale` is VDHOST_SCALE (1.5 when absent or not a number);
    // makeVirtualMain is false when VDHOST_KEEP_MAIN is present.
    double scale;
    std::atomic<bool> makeVirtualMain;
    // Whether the laptop's Ctrl makes the desktop's shortcuts (the default:
    // Ctrl stays Ctrl); off, its Windows or Command key does.
    std::atomic<bool> swapControlAndCommand{true};
    void setHidePointer(bool hide);
    bool hidePointer() const;
    bool clipboardEnabled = true;
    bool micDemandEnabled = true;
    std::shared_ptr<DropStore> drops;
    std::shared_ptr<OutputMuter> outputMuter;
    std::shared_ptr<SessionAlerts> sessionAlerts;

    // Creates and starts the RTSP server. A listener that cannot be made
    // (its port taken, no socket) fails with the system's error, naming the
    // port, and leaves the earlier server in place.
    common::Status start();

    // "/launch" and "/resume" (the answer's form follows the request path).
    HTTPResponse launch(const HTTPRequest& request);
    HTTPResponse resume(const HTTPRequest& request) { return launch(request); }
    // "/cancel".
    void cancel();
    // Ends the running session for the host's own reasons and waits up to
    // `timeout` seconds for its teardown (and as long again for a parked
    // display's release).
    void shutdown(double timeout, ShutdownReason because);
    // Ends the running session at the host user's request; returns at once.
    void disconnectFromMac();

    HostStatus status() const;
    // True while a launched session's teardown has not finished.
    bool isBusy() const;
    void sendHostSettings();
    // What the file server may use of the running session of this client.
    std::optional<FileSession> fileSession(const std::string& fingerprint);
    std::optional<ClipFile> clipFile(const std::string& fingerprint, std::uint32_t seq, int index);

    // The parked display.
    void park(std::shared_ptr<ParkedDisplay> display);
    std::shared_ptr<ParkedDisplay> adoptParked(const std::optional<std::string>& fingerprint, const DisplaySpec& shape);
    std::shared_ptr<common::OneShotEvent> releaseParked(const std::string& why);
    // Drops a kept display and puts the monitors back 0.8 s later on the main
    // loop, also when the host is gone by then; the event is signalled when
    // done.
    static std::shared_ptr<common::OneShotEvent> release(std::shared_ptr<ParkedDisplay> display, const std::string& why,
                                                         common::MainLoop& main);
    static constexpr common::Duration parkTime = std::chrono::seconds(30);

    std::shared_ptr<Session> session() const;
    std::shared_ptr<ParkedDisplay> parked() const;
    const PortLayout& ports() const { return services_.ports; }
    const Observer& observer() const { return observer_; }
    // The RTSP listener's port once started (0 before).
    std::uint16_t rtspPort() const;

    // The whole RTSP negotiation: the answer to one request given the
    // running session (or none). `record` is called with an ANNOUNCE whose
    // settings the session took. SETUP answers name the ports of `ports`.
    using AnnounceRecorder = std::function<void(const RTSPRequest&)>;
    static RTSPAnswer rtsp(const RTSPRequest& request, const std::shared_ptr<RTSPSession>& session,
                           const AnnounceRecorder& record, const PortLayout& ports = PortLayout::process());
    // The "a=" attributes of an SDP text.
    static SDPAttributes parseSDP(std::string_view text);
    // Replaces "last-announce.txt" in the logs folder with the request's
    // headers (sorted) and body; a failed write is ignored.
    static void recordAnnounce(const RTSPRequest& request);
    static std::string announceRecord(const RTSPRequest& request);

    // The display size to start with: half the size for a tunneled client
    // over a slow path (over 100 ms round trip, more than 1600 wide); the
    // note says why, for the log.
    struct StartSize {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::optional<std::string> note;
    };
    static StartSize startSize(std::int64_t width, std::int64_t height, bool tunneled,
                               const std::optional<RoamwiseLink>& link);
    // The GameStream error answer: <root status_code=".." status_message=".."/>.
    static HTTPResponse errorAnswer(int code, std::string_view message);

private:
    // Stores a session into the slot (or empties it), calling the observer's
    // sessionChange when the slot changes between empty and filled.
    // Under lock_.
    void setSession(std::shared_ptr<Session> session);
    // Empties the slot and gives what it held; with `only`, only when the
    // slot holds that session.
    std::shared_ptr<Session> takeSession(const Session* only = nullptr);
    // Starts a launch or cancel: supersedes any under way and gives the
    // running session and the call's number. A launch leaves the running
    // session in the slot; a cancel (`emptySlot`) takes it out.
    std::uint64_t beginCall(std::shared_ptr<Session>& running, bool emptySlot);
    // Whether a later launch or cancel has begun since `call`. Under lock_.
    bool superseded(std::uint64_t call) const { return calls_ != call; }
    // Waits, without the lock, until no other launch is under way; false when
    // a later call superseded this one meanwhile. On true the launch holds the
    // turn until endLaunch.
    bool takeLaunchTurn(std::uint64_t call);
    void endLaunch();
    // What a launched session is given: the host's settings for it and the
    // calls it makes back.
    Session::Settings sessionSettings(const LaunchRequest& launch) const;
    Session::Observer sessionObserver();
    // Waits until the event is signalled or the time is up (an HTTP request
    // or the shutdown waiting for its answer), running the main loop's work
    // when called on it.
    void waitFor(const std::shared_ptr<common::OneShotEvent>& event, common::Duration timeout);
    // Waits for every earlier teardown; false on time-out.
    bool waitForTeardowns(common::Duration timeout);
    // The parked display's time is up, unless it was adopted, released or
    // replaced since it was parked as `generation`. On sequence_.
    void expireParked(std::uint64_t generation);

    SessionServices services_;
    const Observer observer_;
    mutable std::mutex lock_;
    std::condition_variable launchTurn_;  // with lock_: launching_ went false or calls_ moved on
    std::uint64_t calls_ = 0;             // under lock_: launches and cancels begun
    bool launching_ = false;              // under lock_: a launch holds the turn
    // Changed under lock_, read anywhere.
    std::atomic<std::shared_ptr<Session>> session_;
    std::shared_ptr<ParkedDisplay> parked_;  // under lock_
    std::uint64_t parkGeneration_ = 0;       // under lock_
    std::atomic<bool> hidePointer_{false};
    common::TaskGroup teardowns_;
    std::unique_ptr<RTSPServer> rtsp_;  // start() and the destructor
    std::atomic<std::uint16_t> rtspPort_{0};
    // Runs the parked display's time limit.
    common::Sequence sequence_;
    common::SequenceChecker onSequence_{common::SequenceChecker::detached};
    common::Timer parkTimer_;  // under lock_
};

}  // namespace tolvane
