#pragma once
// The streaming-session manager: owns the RTSP server, the one running
// session and the parked virtual display; answers "/launch", "/resume" and
// "/cancel", and ends the session for the Mac's own reasons.
//
// Locks: `lock_` guards the session slot and the parked display (and is
// held while onSessionChange runs, which must not call back in);
// `sessionCalls_` is held for the whole of each launch and cancel;
// `teardowns_` counts launched sessions whose teardown has not finished.
// The settings the app changes while running (makeVirtualMain, the
// Control/Command swap, hidePointer) are safe to set at any time; every
// other setting and callback is set before start().

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "HostCore/Clipboard/FileSession.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/HTTPRequest.h"
#include "HostCore/Roamwise/RoamwiseLink.h"
#include "HostCore/Streaming/HostStatus.h"
#include "HostCore/Streaming/RTSPServer.h"
#include "HostCore/Streaming/RTSPSession.h"
#include "HostCore/Streaming/Session.h"
#include "HostCore/Streaming/ShutdownReason.h"
#include "HostCore/System/SessionAlerts.h"
#include "common/OneShotEvent.h"
#include "common/ThreadPool.h"

namespace tolvane {

class StreamHost : public std::enable_shared_from_this<StreamHost> {
public:
    using ShutdownReason = StreamHostShutdownReason;

    static constexpr std::string_view ipv4OnlyMessage =
        "Korvel streams over IPv4 only: connect to the Mac's IPv4 address";

    // `services` are handed to every session; their `ports` are the ports of
    // this host (the RTSP listener included). Throws std::invalid_argument
    // when they lack the video frame buffers.
    explicit StreamHost(SessionServices services);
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

    // Callbacks.
    std::function<std::optional<std::string>(const std::string& fingerprint)> deviceName;
    std::function<void(const std::optional<std::string>& clientName)> onRestartRequest;
    // The slot became filled (true) or empty (false); runs under `lock_`.
    std::function<void(bool)> onSessionChange;
    std::function<void()> onMicListening;
    std::function<void(const std::string&)> onStreaming;
    std::function<std::optional<RoamwiseLink>(const std::optional<std::string>& fingerprint)> tunnelLink;
    std::function<std::optional<HostSettings>()> hostSettings;
    std::function<void(HostSettings::Key, bool)> onHostSetting;

    // Creates and starts the RTSP server; throws the listener's error
    // (std::system_error) and then leaves the earlier server in place.
    void start();

    // "/launch" and "/resume" (the answer's form follows the request path).
    HTTPResponse launch(const HTTPRequest& request);
    HTTPResponse resume(const HTTPRequest& request) { return launch(request); }
    // "/cancel".
    void cancel();
    // Ends the running session for the host's own reasons and waits up to
    // `timeout` seconds for its teardown (and as long again for a parked
    // display's release).
    void shutdown(double timeout, ShutdownReason because);
    // Ends the running session at the Mac user's request; returns at once.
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
    std::shared_ptr<ParkedDisplay> adoptParked(const std::optional<std::string>& fingerprint, const DisplaySpec& spec);
    std::shared_ptr<common::OneShotEvent> releaseParked(const std::string& why);
    // Drops a kept display and puts the monitors back 0.8 s later on the main
    // loop; the event is signalled when done.
    static std::shared_ptr<common::OneShotEvent> release(std::shared_ptr<ParkedDisplay> display, const std::string& why,
                                         common::Scheduler& scheduler, common::MainLoop& main);
    static constexpr common::Duration parkTime = std::chrono::seconds(30);

    std::shared_ptr<Session> session() const;
    std::shared_ptr<ParkedDisplay> parked() const;
    const PortLayout& ports() const { return services_.ports; }
    // The RTSP listener's port once started (0 before).
    std::uint16_t rtspPort() const;

    // The whole RTSP negotiation: the answer to one request given the
    // running session (or none). `record` is called with an ANNOUNCE whose
    // settings the session took. SETUP answers name the ports of `ports`.
    using AnnounceRecorder = std::function<void(const RTSPRequest&)>;
    static RTSPAnswer rtsp(const RTSPRequest& request, const std::shared_ptr<RTSPSession>& session,
                           const AnnounceRecorder& record, const PortLayout& ports = GameStreamServer::ports());
    // The "a=" attributes of an SDP text.
    static SDPAttributes parseSDP(std::string_view text);
    // Replaces "last-announce.txt" in the logs folder with the request's
    // headers (sorted) and body; a failed write is ignored.
    static void recordAnnounce(const RTSPRequest& request);
    static std::string announceRecord(const RTSPRequest& request);

    // Launch helpers, free of side effects.

    // The launch's "tvseal": no value gives 0; a value that is not a
    // non-negative decimal integer is refused (none); otherwise its low 3 bits.
    static std::optional<int> sealMask(const std::optional<std::string>& text);
    // "mode" as width, height and frame rate: the pieces between the x's that
    // are decimal integers; exactly three of them, else 1920x1080x60.
    struct Mode {
        std::int64_t width = 1920;
        std::int64_t height = 1080;
        std::int64_t fps = 60;
        bool operator==(const Mode&) const = default;
    };
    static Mode mode(const std::optional<std::string>& text);
    // Whether a mode lies within what a stream can be (320...8192 by
    // 240...8192 at 10...240 fps).
    static bool modeInRange(const Mode& mode);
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
    // "tvcmdkey" names the laptop's key for the desktop's shortcuts: "ctrl"
    // (any case) gives true, "win" false, anything else keeps the host's
    // own setting.
    static bool swapControlAndCommandFor(const std::optional<std::string>& tvcmdkey, bool menuSetting);
    // A decimal integer with an optional sign, within 64 bits.
    static std::optional<std::int64_t> decimalInteger(std::string_view text);
    // The GameStream error answer: <root status_code=".." status_message=".."/>.
    static HTTPResponse errorAnswer(int code, std::string_view message);

private:
    // Stores a session into the slot (or empties it), calling
    // onSessionChange when the slot changes between empty and filled.
    // Under lock_.
    void setSession(std::shared_ptr<Session> session);
    // What a launched session is given: the host's settings for it and the
    // calls it makes back.
    Session::Settings sessionSettings(const HTTPRequest& request, const std::optional<std::string>& fingerprint) const;
    Session::Observer sessionObserver();
    // Waits until the event is signalled or the time is up (an HTTP request
    // or the shutdown waiting for its answer), running the main loop's work
    // when called on it.
    void waitFor(const std::shared_ptr<common::OneShotEvent>& event, common::Duration timeout);
    // Waits for every earlier teardown; false on time-out.
    bool waitForTeardowns(common::Duration timeout);

    SessionServices services_;
    mutable std::mutex lock_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<ParkedDisplay> parked_;
    std::uint64_t parkGeneration_ = 0;
    bool hidePointer_ = false;  // under lock_
    std::mutex sessionCalls_;
    common::TaskGroup teardowns_;
    std::unique_ptr<RTSPServer> rtsp_;
    std::mutex rtspLock_;
    common::Timer parkTimer_;  // under lock_
};

}  // namespace tolvane
