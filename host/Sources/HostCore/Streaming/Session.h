#pragma once
// One streaming session with one client: it owns everything that carries one
// stream (the sealed control stream, the video and audio UDP endpoints, the
// virtual display or the display streamed instead, the pipelines and
// senders, the input injector, clipboard sync, quality control and the
// watchers that run while it streams). The streaming host makes it at
// launch; the RTSP answers consult it; the control stream's start message
// (or the first ping on the video port) starts streaming; it ends once.
//
// Threads: the session lives on a sequence of its own ("session", on the
// global pool), and everything it holds is touched there alone. Its start-up
// is a chain of steps posted there (the display once it is made, the
// arrangement made on the main loop with the reply posted back, the senders
// and the injector, the pipelines (the video's start, which may wait for the
// compositor, runs on the global pool with the result posted back, so the
// client's input goes on meanwhile; a teardown that comes first waits for
// it), the watchers and the statistics), each of which stops when the
// session has ended meanwhile; the control stream's
// messages, display switches, the lock and display watchers' news, the end
// and its teardown and the session's timers (the 20 s check, the statistics
// pass, the microphone watch) run there too, so no step blocks on another
// thread. Construction runs on the launching HTTP queue, before anything is
// posted. Other threads either post (start, end, the pointer setting, the
// host settings, `addOnEnded`) or read what the session publishes: its
// launch facts and settings (immutable), the end (one atomic word, set once
// by whoever ends it first), the stream's settings (set once by the first
// ANNOUNCE on the RTSP thread) and a small immutable snapshot of the rest
// (state, status numbers, the injector and clipboard the file server
// reaches), replaced as a whole from the sequence. The session has no lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HostCore/Clipboard/ClipboardSync.h"
#include "HostCore/Clipboard/DropStore.h"
#include "HostCore/Core/HostSettings.h"
#include "HostCore/Core/PortLayout.h"
#include "HostCore/Core/RestartReply.h"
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
#include "HostCore/Streaming/SessionStatistics.h"
#include "HostCore/Streaming/StreamParameters.h"
#include "HostCore/System/ScreenLock.h"
#include "HostCore/System/SessionReport.h"
#include "HostCore/System/UserActivity.h"
#include "Platform/DesktopSharing.h"
#include "Platform/DisplayConfiguration.h"
#include "Platform/Finder.h"
#include "Platform/InputEvents.h"
#include "Platform/VirtualDisplays.h"
#include "common/BufferPool.h"
#include "common/Bytes.h"
#include "common/Clock.h"
#include "common/MainLoop.h"
#include "common/Scheduler.h"
#include "common/Status.h"
#include "common/TaskRunner.h"

namespace tolvane {

// The log category of a session and of the host that runs sessions.
inline constexpr const char* kSessionLog = "session";

namespace platform {
class SoundServer;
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
    PortLayout ports = PortLayout::process();
    std::shared_ptr<platform::VirtualDisplays> virtualDisplays;
    std::shared_ptr<platform::DisplayConfiguration> displays;
    std::shared_ptr<platform::InputEvents> inputEvents;
    // Begun when the session starts its senders and input, ended with the
    // session; when the desktop ends it (the person at the computer turned
    // GNOME's sharing off) the session ends too. None: nothing to show.
    std::shared_ptr<platform::DesktopSharing> desktopSharing;
    // The on-screen windows, where a screenshot tool's window is looked for;
    // none: it is never seen.
    std::shared_ptr<platform::Finder> finder;
    MediaPipelines pipelines = MediaPipelines::withoutCapture();
    // Clipboard sync for the companion client; empty when there is none.
    ClipboardSync::Factory clipboard;
    // Required, from the engine's context: the screen lock, the main loop,
    // the pacer told of picture quality, where a failed report is shown.
    ScreenLock* screenLock = nullptr;
    common::Clock* clock = &common::systemClock();
    common::Scheduler* scheduler = &common::systemScheduler();
    common::MainLoop* main = nullptr;
    FilePacer* filePacer = nullptr;
    HostProblems* problems = nullptr;
    // Required, from the engine's context: the buffers of encoded frames and
    // packets that the pipeline, the encoder and the video sender share and
    // that each session's stream sizes in turn.
    std::shared_ptr<common::BufferPool> videoFrameBuffers;
    // What lock-screen typing, remote input and the microphone watch ask;
    // none: nothing is typed by layout, declared, or found.
    std::shared_ptr<platform::KeyboardLayout> keyboardLayout;
    std::shared_ptr<platform::PowerAssertions> powerAssertions;
    std::shared_ptr<platform::SoundServer> soundServer;
    // Where a moved display arrangement is recorded; none: no record.
    DisplayArrangement::RecordFile displayLayoutFile;
    VirtualDisplayWaits displayWaits{};
    double displayTimeout = 10;  // seconds

    // Throws std::invalid_argument naming the first required service left
    // out, for `owner`'s construction.
    void require(const std::string& owner) const;
};

class Session;

// The streaming host's settings for one session; fixed for its life
// (the pointer setting may change later through setHidePointer).
struct SessionSettings {
    std::optional<std::string> clientFingerprint;
    std::optional<std::string> clientName;
    // Where the companion client's dropped files are staged; none
    // leaves file drops out of clipboard sync.
    std::shared_ptr<DropStore> drops;
    bool clipboardEnabled = true;
    bool micDemandEnabled = true;
    // The laptop's Ctrl makes the desktop's shortcuts (it stays Ctrl); off:
    // its Windows or Command key does, and the two exchange roles.
    bool swapControlAndCommand = true;
    bool hidePointer = false;
    // Mutes the host's outputs while streaming; none leaves them alone.
    std::shared_ptr<OutputMuter> muter;
};

// What the session tells its owner. Every call runs on the session's
// sequence; an empty one is not called.
struct SessionObserver {
    // A fully started session whose client dropped (or came back) hands
    // its display over to be kept.
    std::function<void(Session&, std::shared_ptr<ParkedDisplay>)> park;
    // A host application began listening to the laptop's microphone.
    std::function<void(Session&)> micListening;
    // Streaming began.
    std::function<void(Session&)> streaming;
    // The companion client asked to restart the host.
    std::function<void(Session&)> restartRequest;
    // The host settings to show the companion client; without it the
    // client is sent none.
    std::function<std::optional<HostSettings>()> hostSettings;
    // The companion client changed a host setting.
    std::function<void(Session&, HostSettings::Key, bool)> hostSetting;
    // Once, last, when the teardown has finished.
    std::function<void(Session&)> ended;
};

class Session : public RTSPSession, public std::enable_shared_from_this<Session> {
public:
    // Input events kept while the injector is not made yet (see handle()).
    static constexpr std::size_t earlyInputLimit = 256;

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
        // The remote-access agent reported this client's session: the
        // client came through Roamwise (a loopback client alone may be a
        // person's own tunnel, ssh -L).
        bool viaRoamwise = false;
        int sealMask = 0;
        std::shared_ptr<ParkedDisplay> adopted;
    };

    using Settings = SessionSettings;
    using Observer = SessionObserver;

    // Opens the control stream and both UDP endpoints and starts making the
    // display. A port that cannot be opened, or a control stream that cannot
    // start, answers that failure's status; nothing stays open then.
    // Throws std::invalid_argument when `services` lack the video frame
    // buffers.
    static common::StatusOr<std::shared_ptr<Session>> make(Launch launch, SessionServices services,
                                                           Settings settings = {}, Observer observer = {});
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // RTSPSession (on the RTSP thread): answered from the launch's facts and
    // the first ANNOUNCE's settings, which it publishes at once.
    std::uint32_t connectData() const override { return connectData_; }
    bool acceptsRTSP(const std::optional<std::string>& from) override;
    bool announce(const SDPAttributes& values) override;

    // Starts streaming once (after the ANNOUNCE); posts.
    void startStreaming();
    // The stream's settings, read from the first ANNOUNCE; none before it.
    std::optional<StreamParameters> parameters() const;

    // Ends the session once, whoever asks first: ended() holds on return,
    // and the teardown follows on the session's sequence.
    void end(const std::string& reason, bool notifyClient, SessionEnd why);

    // Runs `then` on the session's sequence after the observer's end call:
    // at once there when the teardown has already finished.
    void addOnEnded(std::function<void()> then);

    // Where a position in the client's reference frame lands in global
    // display coordinates on the display shown now (clamped into it).
    std::optional<platform::Point> pointOnShownDisplay(int x, int y, int refWidth, int refHeight) const;

    // The pointer setting of the streaming host, applied on the sequence.
    void setHidePointer(bool hide);
    // Sends the companion client the host settings when they changed; posts.
    void sendHostSettings();
    // Sends the companion client the answer to its restart request; posts.
    void sendRestartReply(const RestartReply& reply);

    // Facts of the launch.
    const std::string& clientIP() const { return clientIP_; }
    bool tunneled() const { return tunneled_; }
    const DisplaySpec& displaySpec() const { return displaySpec_; }
    bool makeMain() const { return makeMain_; }
    std::chrono::system_clock::time_point startedAt() const { return startedAt_; }
    const Settings& settings() const { return settings_; }
    // A key unique to this session.
    std::uint64_t identity() const { return identity_; }

    // State, as published; any thread.
    bool ended() const { return end_.load() != 0; }
    std::optional<SessionEnd> endedWhy() const;
    bool fullyStarted() const { return published()->fullyStarted; }
    bool tvClient() const { return published()->tvClient; }
    std::shared_ptr<ClipboardSync> clipboard() const { return published()->clipboard; }
    std::shared_ptr<InputInjector> injector() const { return published()->injector; }
    std::optional<std::uint32_t> shownDisplay() const { return published()->shownDisplay; }
    std::optional<std::uint32_t> ownDisplay() const { return published()->ownDisplay; }
    HostStatus status() const;

    // The client's modifier byte as event flags.
    static std::uint64_t eventFlags(std::uint8_t modifiers);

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

    Session(Launch launch, SessionServices services, Settings settings, Observer observer);

private:
    // What other threads read of the session's state: replaced as a whole
    // from the sequence (publish), never changed once published.
    struct Published {
        bool fullyStarted = false;
        bool tvClient = false;
        std::optional<std::uint32_t> ownDisplay;
        std::optional<std::uint32_t> shownDisplay;
        std::pair<double, double> streamSize{0, 0};
        std::shared_ptr<ClipboardSync> clipboard;
        std::shared_ptr<InputInjector> injector;
        HostStatus statistics;  // the statistics' part of the status
    };
    std::shared_ptr<const Published> published() const { return published_.load(); }
    // Publishes the sequence's state as it is now.
    void publish();

    common::Status construct(std::shared_ptr<ParkedDisplay> adopted);
    void closePorts();
    // Runs `work` on the session's sequence while the session exists.
    void onSequence(std::function<void(Session&)> work);

    // The start-up chain, on the session's sequence.
    void startWhenAnnounced();
    void announced();
    void displayMade(std::shared_ptr<VirtualDisplay> display);
    void startWhenDisplayIsReady();
    void startWithDisplay();
    void startArranged(std::uint32_t displayID, std::shared_ptr<DisplayArrangement> arrangement);
    void startSenders();
    void startPipelines();
    void videoStarted(std::shared_ptr<VideoPipeline> video, common::Status started);
    void startWatchers();
    // Starts the sound; one that cannot start yet is tried again (see
    // SessionStartup.cpp).
    void startAudio();

    // Control messages and the watchers' news, on the session's sequence.
    // Input that comes before the injector is made (while the display, its
    // arrangement and the desktop's sharing start: seconds on GNOME) waits
    // for it, up to earlyInputLimit events (a run of pointer moves counts as
    // one), and goes in order once it is made.
    void handle(const InputEvent& event);
    void keepEarly(const InputEvent& event);
    void handleQuality(const QualityReport& report);
    // The video encoder keeps only `fps` (none: the asked rate again).
    void encoderRateLimited(std::optional<int> fps);
    // The rate frames go at when the quality control asks for `asked`.
    std::int64_t sentFps(std::int64_t asked) const;
    void handleExtension(std::uint16_t type, common::ByteView payload);
    void tolvaneClientSeen();
    void lockChanged(bool locked);
    void setLockScreenTyping(bool on);
    void startQuality(std::int64_t fps, std::int64_t bitrateKbps);
    void startMicWatch();
    void handleHostSetting(common::ByteView payload);
    void sendHostSettingsNow();

    // The display list and display switching, on the session's sequence.
    void sendDisplays();
    void showDisplay(std::uint32_t id);
    void switchDisplay(std::uint32_t id);
    void displaysChanged();

    // One 5-second statistics pass, and the report at the end.
    void sampleStatistics();
    void writeReport(const std::string& reason);

    // The end and the teardown, on the session's sequence.
    void windDown(const std::string& reason, bool notifyClient, SessionEnd why);
    void teardown(bool notifyClient, std::uint32_t code, bool park);
    void finishRestore();
    void finishTeardown();

    // Seconds of the clock's uptime, and since the session started.
    double uptime() const;
    double sinceStart() const;

    SessionServices services_;
    const Settings settings_;
    const Observer observer_;

    // Launch parameters: set at construction, never changed.
    common::Bytes key_;  // wiped by the destructor
    const std::int32_t keyID_;
    const std::int64_t width_;
    const std::int64_t height_;
    const std::int64_t fps_;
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
    const std::shared_ptr<common::Sequence> sequence_;
    // The methods said to run on the session's sequence check that they do
    // (debug builds); bound by the first of them.
    common::SequenceChecker onSequence_{common::SequenceChecker::detached};

    // Built at construction, before anything is posted; not replaced.
    std::shared_ptr<ControlStream> control_;
    std::shared_ptr<UDPEndpoint> videoUDP_;
    std::shared_ptr<UDPEndpoint> audioUDP_;
    std::shared_ptr<ScreenshotPointer> screenshotPointer_;

    // Read and written from any thread.
    std::atomic<int> end_{0};  // 0 while running, else 1 + the SessionEnd
    std::atomic<std::shared_ptr<const StreamParameters>> parameters_;
    std::atomic<int> strayRTSP_{0};
    std::atomic<std::shared_ptr<const Published>> published_;

    // Everything below is the session's sequence's alone (construction sets
    // some of it before anything is posted).
    UserActivity userActivity_;
    std::optional<std::uint64_t> lockWatch_;
    common::Timer startCheck_;
    bool streaming_ = false;
    bool startWanted_ = false;
    bool hidePointer_ = false;
    bool torn_ = false;  // the teardown took the display and the arrangement
    bool done_ = false;  // the end callbacks have run
    std::vector<std::function<void()>> thenOnEnded_;

    bool displayReady_ = false;   // the display was made (or failed) or adopted
    std::uint32_t displayID_ = 0;
    bool teardownWaits_ = false;  // for the display still being made
    std::shared_ptr<DisplayArrangement> teardownArrangement_;
    common::Timer restoreTimer_;

    std::shared_ptr<VirtualDisplay> display_;
    std::shared_ptr<DisplayArrangement> arrangement_;
    std::shared_ptr<VideoPipeline> video_;  // once its start has returned
    bool startingVideo_ = false;           // the video's start runs on the pool
    std::function<void()> teardownAfterVideoStart_;
    std::shared_ptr<AudioPipeline> audio_;
    std::shared_ptr<VideoSender> videoSender_;
    std::shared_ptr<AudioSender> audioSender_;
    std::shared_ptr<InputInjector> injector_;
    std::vector<InputEvent> earlyInput_;  // before the injector; see handle()
    std::size_t earlyInputDropped_ = 0;

    bool videoSealed_ = false;
    SessionStatistics statistics_;
    common::Timer statsTimer_;
    // A sound start that failed is tried again after audioRetryGap_.
    common::Timer audioRetry_;
    std::chrono::milliseconds audioRetryGap_{0};
    std::shared_ptr<QualityController> quality_;
    // What the video encoder keeps, below the asked rate; none: the asked rate.
    std::optional<int> encoderRateLimit_;

    std::shared_ptr<ClipboardSync> clipboard_;
    std::optional<HostSettings> sentHostSettings_;
    bool hostSettingsOwed_ = false;
    common::Timer micWatch_;
    std::optional<bool> micListening_;
    bool tvClient_ = false;
    bool fullyStarted_ = false;
    std::optional<platform::DesktopSharing::Hold> sharing_;  // desktopSharing begun and not yet ended

    std::optional<std::uint32_t> ownDisplay_;
    std::optional<std::uint32_t> shownDisplay_;
    std::pair<double, double> streamSize_{0, 0};
    common::SequenceOwned<DisplayWatcher> displayWatcher_;  // on the sequence
};

}  // namespace tolvane
