#pragma once
// One streaming session with one client: it owns everything that carries one
// stream (the sealed control stream, the video and audio UDP endpoints, the
// virtual display or the display streamed instead, the pipelines and
// senders, the input injector, clipboard sync, quality control and the
// watchers that run while it streams). The streaming host makes it at
// launch; the RTSP answers consult it; the control stream's start message
// (or the first ping on the video port) starts streaming; it ends once.
//
// Threads: the session has a sequence of its own ("session", on the global
// pool). Its start-up is a chain of steps posted there (the display once it
// is made, the arrangement made on the main loop with the reply posted back,
// the senders and the injector, the pipelines, the watchers and the
// statistics), each of which stops when the session has ended meanwhile; the
// control stream's messages, display switches, the teardown and the session's
// timers (the 20 s check, the statistics pass, the microphone watch) run there
// too, so no step blocks on another thread. Construction runs on the
// launching HTTP queue and the RTSP requirements on "rtsp". `lock_` guards
// what other threads read (status, the injector and clipboard for the file
// server); it is held only briefly and never while another object is called.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HostCore/Clipboard/ClipboardSync.h"
#include "HostCore/Clipboard/DropStore.h"
#include "HostCore/Core/HostSettings.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/Media/DisplayWatcher.h"
#include "HostCore/Media/OutputMuter.h"
#include "HostCore/Media/QualityController.h"
#include "HostCore/Media/QualityReport.h"
#include "HostCore/Media/ScreenshotPointer.h"
#include "HostCore/Media/VideoPipeline.h"
#include "HostCore/Media/VirtualDisplay.h"
#include "HostCore/Streaming/DisplayArrangement.h"
#include "HostCore/Streaming/DisplayHandoff.h"
#include "HostCore/Streaming/HostStatus.h"
#include "HostCore/Streaming/InputEvent.h"
#include "HostCore/Streaming/RTSPSession.h"
#include "HostCore/Core/SessionEnd.h"
#include "HostCore/Streaming/StreamParameters.h"
#include "HostCore/System/ScreenLock.h"
#include "HostCore/System/SessionReport.h"
#include "HostCore/System/UserActivity.h"
#include "Platform/DisplayConfiguration.h"
#include "Platform/InputEvents.h"
#include "Platform/VirtualDisplays.h"
#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/MainLoop.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {

// The log category of a session and of the host that runs sessions.
inline constexpr const char* kSessionLog = "session";

namespace platform {
class AudioHAL;
class KeyboardLayout;
class PowerAssertions;
}  // namespace platform

class AudioSender;
class ControlStream;
class FilePacer;
class HostProblems;
class InputInjector;
class UDPEndpoint;
class VideoSender;

// What a session uses of its surroundings.
struct SessionServices {
    // The host's ports: the session listens on its video, control and audio ports.
    PortLayout ports = GameStreamServer::ports();
    std::shared_ptr<platform::VirtualDisplays> virtualDisplays;
    std::shared_ptr<platform::DisplayConfiguration> displays;
    std::shared_ptr<platform::InputEvents> inputEvents;
    MediaPipelines pipelines = MediaPipelines::withoutCapture();
    // Clipboard sync for the companion client; empty when there is none.
    ClipboardSync::Factory clipboard;
    // The frontmost application (bundle identifier and process), and whether
    // a text field has the focus in a process; empty when not known.
    std::function<std::optional<std::pair<std::string, int>>()> frontmostApplication;
    std::function<bool(int pid)> textFieldFocused;
    // Required, from the engine's context: the screen lock, the main loop,
    // the pacer told of picture quality, where a failed report is shown.
    ScreenLock* screenLock = nullptr;
    common::Clock* clock = &common::systemClock();
    common::Scheduler* scheduler = &common::systemScheduler();
    common::MainLoop* main = nullptr;
    FilePacer* filePacer = nullptr;
    HostProblems* problems = nullptr;
    // What lock-screen typing, remote input and the microphone watch ask;
    // none: nothing is typed by layout, declared, or found.
    std::shared_ptr<platform::KeyboardLayout> keyboardLayout;
    std::shared_ptr<platform::PowerAssertions> powerAssertions;
    std::shared_ptr<platform::AudioHAL> audioHAL;
    // Where a moved display arrangement is recorded; none: no record.
    DisplayArrangement::RecordFile displayLayoutFile;
    VirtualDisplayWaits displayWaits{};
    double displayTimeout = 10;  // seconds
};

class Session : public RTSPSession, public std::enable_shared_from_this<Session> {
public:
    // What the launch asked for.
    struct Launch {
        common::Bytes key;  // 16 bytes
        std::int32_t keyID = 0;
        std::int64_t width = 1920;
        std::int64_t height = 1080;
        std::optional<std::int64_t> displayWidth;
        std::optional<std::int64_t> displayHeight;
        std::int64_t fps = 60;
        double scale = 1.5;
        bool makeMain = true;
        std::optional<std::string> localIP;
        std::string clientIP;
        int sealMask = 0;
        std::shared_ptr<ParkedDisplay> adopted;
    };

    // Opens the control stream and both UDP endpoints and starts making the
    // display. Throws what opening a port or starting the control stream
    // throws (HostError, std::system_error); nothing stays open then.
    static std::shared_ptr<Session> make(Launch launch, SessionServices services);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // RTSPSession
    std::uint32_t connectData() const override { return connectData_; }
    bool acceptsRTSP(const std::optional<std::string>& from) override;
    bool announce(const SDPAttributes& values) override;

    // Starts streaming once (after the ANNOUNCE).
    void startStreaming();
    // The stream's settings, read from the first ANNOUNCE; none before it.
    std::optional<StreamParameters> parameters() const;

    // Ends the session once, whoever asks first; the teardown continues on a
    // task of its own.
    void end(const std::string& reason, bool notifyClient, SessionEnd why);

    // Settings and callbacks the streaming host sets before the session
    // becomes its current one.
    std::optional<std::string> clientFingerprint;
    std::optional<std::string> clientName;
    std::function<void(std::shared_ptr<ParkedDisplay>)> onPark;
    std::shared_ptr<DropStore> drops;
    bool clipboardEnabled = true;
    bool micDemandEnabled = true;
    std::function<void()> onMicListening;
    std::function<void(const std::string& clientIP)> onStreaming;
    std::function<void()> onRestartRequest;
    bool swapControlAndCommand = true;
    std::shared_ptr<OutputMuter> muter;
    std::function<std::optional<HostSettings>()> hostSettings;
    std::function<void(HostSettings::Key, bool)> onHostSetting;

    // Called once, last, when the teardown has finished. Guarded by the
    // session's lock: shutdown may chain onto it while the session ends.
    void setOnEnded(std::function<void()> callback);
    std::function<void()> onEnded() const;
    // Runs `then` after the end callback: at once when the teardown has
    // already finished.
    void addOnEnded(std::function<void()> then);

    // Where a position in the client's reference frame lands in global
    // display coordinates on the display shown now (clamped into it).
    std::optional<platform::Point> pointOnShownDisplay(int x, int y, int refWidth, int refHeight) const;

    // The pointer setting of the streaming host, applied at once.
    void setHidePointer(bool hide);

    // Facts of the launch.
    const std::string& clientIP() const { return clientIP_; }
    bool tunneled() const { return tunneled_; }
    const DisplaySpec& displaySpec() const { return displaySpec_; }
    bool makeMain() const { return makeMain_; }
    std::chrono::system_clock::time_point startedAt() const { return startedAt_; }
    // A key unique to this session.
    std::uint64_t identity() const { return identity_; }

    // State, read under the lock.
    bool ended() const;
    std::optional<SessionEnd> endedWhy() const;
    bool fullyStarted() const;
    bool tvClient() const;
    std::shared_ptr<ClipboardSync> clipboard() const;
    std::shared_ptr<InputInjector> injector() const;
    std::optional<std::uint32_t> shownDisplay() const;
    std::optional<std::uint32_t> ownDisplay() const;

    // Control messages (on the session's sequence, posted there by the control thread).
    void handle(const InputEvent& event);
    void handleQuality(const QualityReport& report);
    void handleExtension(std::uint16_t type, common::ByteView payload);
    void tolvaneClientSeen();
    void lockChanged(bool locked);
    void setLockScreenTyping(bool on);
    void startQuality(std::int64_t fps, std::int64_t bitrateKbps);
    void startMicWatch();
    void handleHostSetting(common::ByteView payload);
    void sendHostSettings();
    bool isFinderPasteOfLaptopFiles(std::uint8_t vk, std::uint8_t modifiers);
    // The laptop's paste chord (V with Command, or with Control when the
    // keys are swapped; Shift never).
    static bool isPasteChord(std::uint8_t vk, std::uint8_t modifiers, bool swap);
    // The client's modifier byte as event flags.
    static std::uint64_t macFlags(std::uint8_t modifiers);

    // The display list and display switching.
    void sendDisplays();
    void showDisplay(std::uint32_t id);
    void displaysChanged();

    // Status, statistics and the report.
    HostStatus status() const;
    // One 5-second statistics pass.
    void sampleStatistics();
    void writeReport(const std::string& reason);

    // The display-size policy: (pixel width, pixel height, HiDPI) of the
    // virtual display for a stream of width by height. Reads whether the
    // environment holds VDHOST_SCALE.
    struct DisplayPixels {
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool hiDPI = false;
        bool operator==(const DisplayPixels&) const = default;
    };
    static DisplayPixels displayPixels(std::int64_t width, std::int64_t height, double scale);

    // The applied frame rate over a timeline of (seconds since start, fps):
    // (time-weighted average up to `end`, lowest fps); none for an empty
    // timeline or an end not after its first entry.
    static std::optional<std::pair<double, std::int64_t>> appliedFps(
        const std::vector<std::pair<double, std::int64_t>>& timeline, double end);
    // Nearest-rank percentile of an ascending list; 0 when empty.
    static double percentile(const std::vector<double>& sorted, double p);
    static std::string latencyLine(std::vector<double> readyMs, std::vector<double> packetizeUs, bool encrypted);
    // kbit/s sent since the previous (bytes, uptime) point; none when either
    // point is missing or less than 0.2 s passed.
    static std::optional<std::int64_t> sentKbps(std::optional<std::pair<std::int64_t, double>> since,
                                                std::optional<std::int64_t> bytes, double now);

    // The numbers of one 5-second pass, as its "stats" line shows them.
    struct Sample {
        std::int64_t frames = 0, bytes = 0, idr = 0, maxFrame = 0, packets = 0, dropped = 0;
        std::int64_t keyframeRequests = 0, sendRetries = 0, sendFailures = 0, skipped = 0, captureStalls = 0;
    };
    static constexpr double sampleSeconds = 5.0;
    static std::string statsLine(const Sample& sample);
    // "%.0f fps, %.1f Mbps"
    static std::string sampleText(double fps, double mbps);
    // The "report" line of a finished session.
    static std::string reportLine(const SessionReport& report);
    // The "report" line on its quality changes.
    static std::string adaptationsLine(std::size_t count, std::optional<double> appliedFpsAvg,
                                       std::optional<std::int64_t> appliedFpsMin);

    Session(Launch launch, SessionServices services);

private:
    void construct(std::shared_ptr<ParkedDisplay> adopted);
    void closePorts();
    // Runs `step` on the session's sequence while the session exists.
    void onSequence(void (Session::*step)());
    // The start-up chain, on the session's sequence.
    void displayMade(std::shared_ptr<VirtualDisplay> display);
    void startWhenDisplayIsReady();
    void startWithDisplay();
    void startArranged(std::uint32_t displayID, std::shared_ptr<DisplayArrangement> arrangement);
    void startSenders();
    void startPipelines();
    void startWatchers();
    bool stepStops() const;
    void teardown(bool notifyClient, std::uint32_t code, bool park);
    void finishRestore();
    void finishTeardown();
    void switchDisplay(std::uint32_t id);
    double uptime() const;
    std::shared_ptr<VideoPipeline> video() const;
    std::shared_ptr<VideoSender> videoSender() const;

    SessionServices services_;

    // Launch parameters: set at construction, never changed.
    const common::Bytes key_;
    const std::int32_t keyID_;
    const std::int64_t width_;
    const std::int64_t height_;
    const std::int64_t fps_;
    const double scale_;
    const bool makeMain_;
    const std::optional<std::string> localIP_;
    const std::string clientIP_;
    const bool tunneled_;
    const int sealMask_;
    const DisplaySpec displaySpec_;
    const std::uint32_t connectData_;
    const std::chrono::system_clock::time_point startedAt_;
    const common::SteadyTime startedSteady_;
    const std::uint64_t identity_;

    // Built at construction.
    std::shared_ptr<ControlStream> control_;
    std::shared_ptr<UDPEndpoint> videoUDP_;
    std::shared_ptr<UDPEndpoint> audioUDP_;
    std::shared_ptr<ScreenshotPointer> screenshotPointer_;
    UserActivity userActivity_;
    std::optional<std::uint64_t> lockWatch_;
    common::Timer startCheck_;

    mutable std::mutex lock_;
    // Everything below is guarded by lock_.
    std::optional<StreamParameters> parameters_;
    bool streaming_ = false;
    bool ended_ = false;
    std::optional<SessionEnd> endedWhy_;
    bool startWanted_ = false;
    int strayRTSP_ = 0;
    bool fullyStarted_ = false;
    bool hidePointer_ = false;
    std::function<void()> onEnded_;
    bool torn_ = false;  // the teardown took the display and the arrangement
    bool done_ = false;  // the end callback has been taken

    // The session's sequence and what only its tasks touch.
    std::shared_ptr<common::Sequence> sequence_;
    bool displayReady_ = false;   // the display was made (or failed) or adopted
    bool startQueued_ = false;    // streaming should start once it is
    std::uint32_t displayID_ = 0;
    bool teardownWaits_ = false;  // for the display still being made
    std::shared_ptr<DisplayArrangement> teardownArrangement_;
    common::Timer restoreTimer_;

    std::shared_ptr<VirtualDisplay> display_;
    std::shared_ptr<DisplayArrangement> arrangement_;
    std::shared_ptr<VideoPipeline> video_;
    std::shared_ptr<AudioPipeline> audio_;
    std::shared_ptr<VideoSender> videoSender_;
    std::shared_ptr<AudioSender> audioSender_;
    std::shared_ptr<InputInjector> injector_;

    std::int64_t keyframeRequests_ = 0;
    bool videoSealed_ = false;
    SessionAccumulator acc_;
    std::optional<SessionReport> reportBase_;
    common::Timer statsTimer_;
    std::string latestSampleValue_;
    std::optional<std::pair<double, double>> latestNumbers_;

    std::shared_ptr<QualityController> quality_;
    std::optional<std::pair<std::int64_t, double>> sentAtLastReport_;
    std::vector<SessionReport::Adaptation> adaptations_;
    std::vector<std::pair<double, std::int64_t>> fpsTimeline_;

    std::shared_ptr<ClipboardSync> clipboard_;
    std::optional<HostSettings> sentHostSettings_;
    bool hostSettingsOwed_ = false;
    common::Timer micWatch_;
    std::optional<bool> micListening_;
    bool tvClient_ = false;

    std::optional<std::uint32_t> ownDisplay_;
    std::optional<std::uint32_t> shownDisplay_;
    std::pair<double, double> streamSize_{0, 0};
    std::shared_ptr<DisplayWatcher> displayWatcher_;

    // The session's sequence only.
    std::optional<std::uint8_t> swallowKeyUp_;
};

// A number with a fixed count of decimals, as "%.Nf" prints it in the C locale.
std::string fixedDecimals(double value, int decimals);
// A number as its shortest decimal text with at least one fractional digit
// (7.0, 12.5).
std::string shortestDecimal(double value);

}  // namespace tolvane
