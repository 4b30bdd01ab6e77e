#include "HostCore/Engine/HostController.h"

#include <mutex>

#include "common/SerialQueue.h"

#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Core/Brand.h"
#include "HostCore/Core/FolderRename.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/GameStream/PinPairing.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/PairingManager.h"
#include "HostCore/Roamwise/RoamwiseAccount.h"
#include "HostCore/Roamwise/RoamwiseController.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "HostCore/Roamwise/RoamwisePairing.h"
#include "HostCore/Roamwise/RoamwisePins.h"
#include "HostCore/System/JSONPostTransport.h"
#include "HostCore/Media/CaptureVideoPipeline.h"
#include "HostCore/Mic/MicReceiver.h"
#include "HostCore/Media/AudioPipeline.h"
#include "HostCore/Media/OutputMuter.h"
#include "HostCore/Streaming/DisplayArrangement.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/System/ScreenLock.h"
#include "HostCore/System/KeepAwake.h"
#include "HostCore/System/LoginWindowAccess.h"
#include "HostCore/System/SessionAlerts.h"
#include "HostCore/System/SetupChecks.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace fs = std::filesystem;

fs::path HostController::loginWindowStateCopy(const fs::path& systemRoot) {
    return systemRoot / loginWindowFolder / "state";
}

// What the streaming host's sessions ask of the host settings and of a
// restart, from their sequences: the parts that hold the settings and the
// app's hooks. Shared with those callbacks, so that a call under way when the
// engine goes finishes on live parts; it reaches no part that is gone.
struct HostController::SettingsLink {
    std::weak_ptr<KeepAwake> keepAwake;
    std::weak_ptr<MicReceiver> mic;
    std::weak_ptr<StreamHost> host;
    std::mutex mutex;
    std::function<void(HostSettings::Key, bool)> request;
    RestartRequest restart;

    void restartRequested(const std::optional<std::string>& clientName, RestartReplier reply) {
        RestartRequest hook;
        {
            std::lock_guard lock(mutex);
            hook = restart;
        }
        if (!hook) {
            Log::info(kSessionLog, "restart isn't available here; ignored");
            return;
        }
        hook(clientName, std::move(reply));
    }

    std::optional<HostSettings> current() const {
        auto awake = keepAwake.lock();
        auto receiver = mic.lock();
        auto streaming = host.lock();
        if (!awake || !receiver || !streaming) return std::nullopt;
        return hostSettingsOf(*awake, *receiver, *streaming);
    }

    // The microphone keeps a Hello budget for the launching client's address.
    void launched(const std::string& clientIP) {
        if (auto receiver = mic.lock()) receiver->setLaunchingClient(clientIP);
    }

    // Handed to the app once it takes them; applied here before that.
    void requested(HostSettings::Key key, bool value) {
        std::function<void(HostSettings::Key, bool)> hook;
        {
            std::lock_guard lock(mutex);
            hook = request;
        }
        if (hook) {
            hook(key, value);
            return;
        }
        auto awake = keepAwake.lock();
        auto receiver = mic.lock();
        auto streaming = host.lock();
        if (!awake || !receiver || !streaming) return;
        switch (key) {
            case HostSettings::Key::hidePointer:
                streaming->setHidePointer(value);
                break;
            case HostSettings::Key::ctrlIsCommand:
                streaming->swapControlAndCommand = value;
                break;
            case HostSettings::Key::keepAwake:
                awake->setEnabled(value);
                break;
            case HostSettings::Key::micAsInput:
                receiver->inputSwitcher().setEnabled(value);
                break;
        }
        streaming->sendHostSettings();
    }
};

HostController::HostController(std::optional<fs::path> stateDirectory, Mode mode, platform::Platform platform,
                               EngineContext& context, Options options)
    : mode_(mode), platform_(std::move(platform)), context_(context), options_(std::move(options)) {
    hostname_ = hostNameOf(platform_);
    makeStateAndIdentity(stateDirectory);
    settings_ = std::make_shared<SettingsLink>();
    keepAwake_ = std::make_shared<KeepAwake>(true, std::make_unique<SystemPowerBackend>(platform_.powerAssertions));
    settings_->keepAwake = keepAwake_;
    // Remote access comes first: the streaming host asks it for a tunneled
    // client's link, the front door answers its pairing route.
    GameStreamServerObserver::RoamwiseResponder roamwisePairing;
    if (mode_ == Mode::user) roamwisePairing = makeRoamwise();
    makeStreamHost();
    makeMicReceiver();
    makeServers(std::move(roamwisePairing));
    joinFileServer();
    if (mode_ == Mode::user) {
        makeSessionAlerts();
        makeOutputMuter();
    } else {
        closeForLoginWindow();
    }
    askPinsThrough(server_->pairing(), platform_.pinPrompt, context_.main);
    joinRemoteAccess();
    followPairedListAtLoginScreen();
}

std::string HostController::hostNameOf(const platform::Platform& platform) {
    const auto name = platform.hostInfo ? platform.hostInfo->localizedName() : std::nullopt;
    return name && !name->empty() ? *name : "Linux";
}

// The PKCS#12 passphrase is a setting; unset, it stays the value that
// existing "identity.p12" files were written with.
void HostController::makeStateAndIdentity(const std::optional<fs::path>& stateDirectory) {
    if (options_.identity.pkcs12Passphrase == ServerIdentity::defaultPKCS12Passphrase) {
        if (auto value = common::environment("VDHOST_PKCS12_PASSPHRASE"); value && !value->empty()) {
            options_.identity.pkcs12Passphrase = std::move(*value);
        }
    }
    if (mode_ == Mode::loginWindow) {
        std::optional<fs::path> pairedFile;
        if (const auto value = common::environment("VDHOST_PAIRED_FILE")) pairedFile = fs::path(*value);
        const fs::path directory = stateDirectory ? *stateDirectory : loginWindowStateCopy(options_.systemRoot);
        state_ = std::make_shared<HostState>(directory, pairedFile, true, context_.problems);
        identity_ = std::make_unique<ServerIdentity>(state_->directory(), false, options_.identity);
    } else {
        state_ = std::make_shared<HostState>(stateDirectory, std::nullopt, false, context_.problems);
        for (const auto& note : Brand::takeMigrationNotes()) Log::info("main", note);
        identity_ = std::make_unique<ServerIdentity>(state_->directory(), true, options_.identity);
    }
}

SessionServices HostController::sessionServices() {
    // The clocks are only read; the parts that want a mutable pointer take them by reference.
    common::Clock* clock = const_cast<common::Clock*>(&context_.clock);
    SessionServices services;
    services.ports = PortLayout{options_.portOffset.value_or(PortLayout::processOffset())};
    services.virtualDisplays = platform_.virtualDisplays;
    services.displays = platform_.displayConfiguration;
    services.inputEvents = platform_.inputEvents;
    services.desktopSharing = platform_.desktopSharing;
    services.finder = platform_.finder;
    services.clock = clock;
    services.scheduler = &context_.scheduler;
    services.main = &context_.main;
    services.screenLock = &context_.screenLock;
    services.filePacer = &context_.filePacer;
    services.problems = &context_.problems;
    services.videoFrameBuffers = context_.videoFrameBuffers;
    services.keyboardLayout = context_.keyboardLayout;
    services.powerAssertions = context_.powerAssertions;
    services.soundServer = context_.soundServer;
    services.displayLayoutFile = displayLayoutFile_;
    if (platform_.screenCapture)
        services.pipelines = withScreenCapture(platform_.screenCapture, *services.clock, *services.scheduler);
    if (platform_.systemAudioCapture) {
        services.pipelines.audio =
            SystemAudioPipeline::factory(platform_.systemAudioCapture, platform_.displayConfiguration);
    }
    // Clipboard sync works on a queue of its own: reading another program's
    // copy waits for that program, which must never hold up the main loop.
    services.clipboard = ClipboardSync::factory(
        platform_.pasteboard, platform_.notifications,
        std::make_shared<common::SerialQueue>("clipboard", *services.scheduler));
    return services;
}

// The streaming host with its observer, once the folder of its layout record
// is known.
void HostController::makeStreamHost() {
    displayLayoutFile_ = mode_ == Mode::loginWindow
                             ? options_.systemRoot / loginWindowFolder / "display-layout.json"
                             : state_->directory() / "display-layout.json";
    streamHost_ = std::make_shared<StreamHost>(sessionServices(), streamHostObserver());
    settings_->host = streamHost_;
}

// The paired devices' names, the session-change callback into keeping awake,
// restarts, remote access's tunnel links and (user mode) the host settings.
StreamHostObserver HostController::streamHostObserver() {
    StreamHostObserver observer;
    observer.deviceName = [state = std::weak_ptr<HostState>(state_)](const std::string& fingerprint) {
        auto held = state.lock();
        return held ? held->name(fingerprint) : std::nullopt;
    };
    observer.sessionChange = common::bindWeak(std::weak_ptr<KeepAwake>(keepAwake_), &KeepAwake::setSessionActive);
    std::weak_ptr<SettingsLink> link = settings_;
    observer.restartRequest = common::bindWeak(link, &SettingsLink::restartRequested);
    observer.launched = common::bindWeak(link, &SettingsLink::launched);
    if (roamwise_) {
        std::weak_ptr<RoamwiseController> weakRoamwise = roamwise_;
        observer.tunnelLink =
            [weakRoamwise](const std::optional<std::string>& fingerprint) -> std::optional<RoamwiseLink> {
            auto controller = weakRoamwise.lock();
            if (!controller) return std::nullopt;
            return controller->link(fingerprint);
        };
    }
    if (mode_ == Mode::user) {
        observer.hostSettings = [link]() -> std::optional<HostSettings> {
            auto held = link.lock();
            return held ? held->current() : std::nullopt;
        };
        observer.hostSetting = common::bindWeak(link, &SettingsLink::requested);
    }
    return observer;
}

// The microphone receiver: built in both modes, started in user mode only
// (it opens nothing until then). Its secret store lives beside the state.
void HostController::makeMicReceiver() {
    MicReceiverOptions mic;
    mic.soundServer = platform_.soundServer;
    mic.defaults = platform_.userDefaults;
    // "keychain" is the name earlier versions gave the folder.
    mic.secretsFolder = FolderRename::moveOnce(state_->directory() / "keychain",
                                               state_->directory() / "MicrophoneSecrets", "mic");
    mic.secrets = options_.micSecrets;
    mic.portOffset = options_.portOffset;
    mic.problems = &context_.problems;
    mic.clock = const_cast<common::Clock*>(&context_.clock);
    mic.scheduler = &context_.scheduler;
    mic.ownerLookup = options_.ownerLookup;
    mic_ = std::make_shared<MicReceiver>(std::move(mic));
    settings_->mic = mic_;
}

// The front door with its observer (launches, and in user mode the
// microphone's pairing facts and remote access's pairing route), and the file
// server.
void HostController::makeServers(GameStreamServerObserver::RoamwiseResponder roamwisePairing) {
    GameStreamServer::Options serverOptions;
    serverOptions.portOffset = options_.portOffset;
    serverOptions.network = platform_.networkInterfaces;
    serverOptions.advertiser = platform_.serviceAdvertiser;
    serverOptions.clock = &context_.clock;
    serverOptions.scheduler = &context_.scheduler;
    serverOptions.problems = &context_.problems;
    serverOptions.systemRoot = options_.systemRoot;
    serverOptions.ownerLookup = options_.ownerLookup;
    GameStreamServerObserver serverObserver;
    serverObserver.launch = [host = streamHost_](const HTTPRequest& request) { return host->launch(request); };
    serverObserver.cancel = [host = streamHost_] { host->cancel(); };
    serverObserver.isBusy = [host = streamHost_] { return host->isBusy(); };
    if (mode_ == Mode::user) {
        serverObserver.micLinks = [mic = mic_] { return mic->pairingLinks(); };
        serverObserver.micState = [mic = mic_] { return mic->serverInfoState(); };
        serverObserver.pairedClientSeen = [mic = mic_](const std::string& address) { mic->pairedClientSeen(address); };
    }
    serverObserver.roamwise = std::move(roamwisePairing);
    server_ = std::make_unique<GameStreamServer>(*state_, *identity_, hostname_, std::move(serverObserver),
                                                 serverOptions);
    FileServer::Options fileOptions;
    fileOptions.port = server_->portLayout().files();
    fileOptions.scheduler = &context_.scheduler;
    fileOptions.problems = &context_.problems;
    fileOptions.pacer = &context_.filePacer;
    fileOptions.ownerLookup = options_.ownerLookup;
    fileOptions.finder = platform_.finder;
    files_ = std::make_unique<FileServer>(*identity_, *state_, fileOptions);
}

// The file server's session and clipboard-file lookups and the shared drop
// store. Where a drop lands (the folder under the laptop's pointer, the
// downloads folder without a position) the file server asks the platform's
// Finder on the file connection's thread, off the main loop, since that may
// take up to 30 s.
void HostController::joinFileServer() {
    files_->setSession([host = streamHost_](const std::string& fingerprint) { return host->fileSession(fingerprint); });
    files_->setClipFile([host = streamHost_](const std::string& fingerprint, std::uint32_t seq, int index) {
        return host->clipFile(fingerprint, seq, index);
    });
    streamHost_->drops = files_->drops();
}

// Session alerts with the default settings and no notice poster (the app
// installs one).
void HostController::makeSessionAlerts() {
    sessionAlerts_ = std::make_shared<SessionAlerts>(
        SessionAlertSettings(),
        std::make_shared<ShortcutScreenLocker>(platform_.screenLockState, platform_.screenLocker, context_.main),
        nullptr);
    streamHost_->sessionAlerts = sessionAlerts_;
}

// Output muting with "muted-outputs.json" in the state folder.
void HostController::makeOutputMuter() {
    if (!platform_.outputDevices) return;
    outputMuter_ = std::make_shared<OutputMuter>(platform_.outputDevices,
                                                 state_->directory() / OutputMuter::recordFileName, context_.problems);
    streamHost_->outputMuter = outputMuter_;
}

// The login-window copy pairs nothing, offers no extension features, no
// clipboard, microphone or file session.
void HostController::closeForLoginWindow() {
    server_->pairingAllowed = false;
    server_->session = "loginwindow";
    server_->features.clear();
    streamHost_->clipboardEnabled = false;
    streamHost_->micDemandEnabled = false;
    files_->setSession(nullptr);
}

// The login-screen service keeps root's copy of the person's paired list: a
// change here is copied there by the administrator helper's sync-paired task
// (no password), on the administrator queue.
void HostController::followPairedListAtLoginScreen() {
    if (mode_ != Mode::user) return;
    state_->setOnPairedChange([previous = state_->onPairedChange(), admin = &context_.admin,
                               root = options_.systemRoot]() mutable {
        if (previous) previous();
        if (!LoginWindowAccess::isInstalled(root)) return;
        LoginWindowAccess::Options options;
        options.systemRoot = root;
        options.admin = admin;
        admin->post([options] { (void)LoginWindowAccess::syncPaired(options); });
    });
}

// The paired-change hook of remote access.
void HostController::joinRemoteAccess() {
    if (!roamwise_) return;
    std::weak_ptr<RoamwiseController> weakRoamwise = roamwise_;
    state_->setOnPairedChange(
        [previous = state_->onPairedChange(),
         pairingChanged = common::bindWeak(weakRoamwise, &RoamwiseController::pairingChanged)]() mutable {
            if (previous) previous();
            pairingChanged();
        });
}

HostSettings HostController::hostSettingsOf(const KeepAwake& keepAwake, MicReceiver& mic, const StreamHost& host) {
    HostSettings s;
    s.keepAwake = keepAwake.isEnabled();
    s.micAsInput = mic.inputSwitcher().isEnabled();
    s.hidePointer = host.hidePointer();
    s.ctrlIsCommand = host.swapControlAndCommand;
    return s;
}

HostSettings HostController::currentHostSettings() const { return hostSettingsOf(*keepAwake_, *mic_, *streamHost_); }

void HostController::setOnHostSettingRequest(std::function<void(HostSettings::Key, bool)> request) {
    std::lock_guard lock(settings_->mutex);
    settings_->request = std::move(request);
}

void HostController::setOnRestartRequest(RestartRequest request) {
    std::lock_guard lock(settings_->mutex);
    settings_->restart = std::move(request);
}

HostController::~HostController() { TOLVANE_CHECK_SEQUENCE(sequence_); }

common::Status HostController::start() {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (started_) return {};
    started_ = true;
    // Every port must fit before anything listens.
    if (common::Status fits = server_->portLayout().check(); !fits.ok()) return fits;

    // 1. Input injection needs the accessibility permission.
    if (platform_.accessibilityTrust && !platform_.accessibilityTrust->isTrusted()) {
        Log::warn("main", "no way to send input (an X display, the desktop's remote control or /dev/uinput); remote keyboard and mouse will not work");
    }
    // 2. Outputs left muted.
    if (outputMuter_) outputMuter_->restoreLeftovers();
    // 3. The screen-lock watcher.
    context_.screenLock.start(context_.scheduler);
    // 4. A display arrangement left by a crashed session.
    if (platform_.displayConfiguration) DisplayArrangement::restoreLeftover(*platform_.displayConfiguration, displayLayoutFile_);

    // 5. The HTTP, then the HTTPS listener.
    if (common::Status listening = server_->start(); !listening.ok()) return listening;

    // 6. The streaming host's RTSP server.
    if (common::Status listening = streamHost_->start(); !listening.ok()) return listening;
    // 7. User mode: the file server (a failure only logged), then the
    //    microphone receiver.
    if (mode_ == Mode::user) {
        if (const common::Status files = files_->start(); !files.ok()) {
            Log::error("files", "file port " + std::to_string(server_->portLayout().files()) +
                                    " unavailable: " + files.text());
        }
        mic_->start();
    }
    // 8. The keep-awake assertions.
    keepAwake_->start();
    // 9. Remote access when "roamwiseEnabled" is set.
    if (roamwise_ && roamwise_->isEnabled()) roamwise_->start();

    // 10.
    Log::info("main", "Korvel host \"" + hostname_ + "\" id " + state_->uniqueID() + ", state in " +
                          state_->directory().string());
    return {};
}

void HostController::shutdown(ShutdownReason because) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (shutDown_) return;
    shutDown_ = true;
    // 1. End the running session with the matching reason (4 s).
    streamHost_->shutdown(4, because);
    // 2. User mode: stop the file server and the microphone receiver.
    if (mode_ == Mode::user) {
        files_->stop();
        mic_->stop();
    }
    // 3. Release the keep-awake assertions.
    keepAwake_->stop();
    // 4. Stop remote access: the agent is sent SIGTERM.
    if (roamwise_) roamwise_->shutdown();
    // The listeners are not closed one by one: the process ends.
}

namespace {

// Stands in for the web transport when the process has none: every post
// fails, which the ticket client reports as unreachable.
class NoWebTransport final : public JSONPostTransport {
public:
    void post(const std::string&, common::Bytes, Completion completion) override {
        completion(JSONPostError{"this host has no web transport"});
    }
};

}  // namespace

GameStreamServerObserver::RoamwiseResponder HostController::makeRoamwise() {
    const fs::path stateDirectory = state_->directory();
    auto keys = std::make_shared<RoamwiseKeys>(std::make_shared<FileItemStore>(stateDirectory / "Secrets"));
    auto pins = RoamwisePins::inStateFolder(stateDirectory);
    auto pairing = std::make_shared<RoamwisePairing>(
        RoamwisePairing{keys, pins, std::string(RoamwiseController::defaultServer)});
    GameStreamServerObserver::RoamwiseResponder responder =
        [pairing](const GameStreamServer::Query& query, const std::string& fingerprint,
                  const std::optional<std::string>& name) { return pairing->handle(query, fingerprint, name); };

    std::shared_ptr<JSONPostTransport> transport = options_.webTransport;
    if (!transport) transport = std::make_shared<NoWebTransport>();
    auto tickets =
        std::make_shared<RoamwiseTicketClient>(std::string(RoamwiseTicketClient::defaultBase), std::move(transport));

    RoamwiseController::Init init;
    init.directory = stateDirectory / "RoamwiseAgent";
    const fs::path program = platform_.hostInfo ? platform_.hostInfo->executablePath() : fs::path();
    init.agentURL = RoamwiseController::agentBeside(program);
    init.keys = keys;
    init.pins = pins;
    init.tickets = tickets;
    // The host's sign-in to the account service: its address is a user
    // setting, its credential lives in the secret store.
    init.account = std::make_shared<RoamwiseAccount>(std::make_shared<FileItemStore>(stateDirectory / "Secrets"),
                                                     platform_.userDefaults, state_->uniqueID());
    init.isPaired = [state = std::weak_ptr<HostState>(state_)](const std::string& fingerprint) {
        auto held = state.lock();
        return held && held->isPaired(fingerprint);
    };
    init.macName = hostname_;
    init.defaults = platform_.userDefaults;
    init.clock = &context_.clock;
    init.scheduler = &context_.scheduler;
    init.mainLoop = &context_.main;
    init.portOffset = options_.portOffset;
    roamwise_ = RoamwiseController::create(std::move(init));
    return responder;
}

void HostController::disconnect() {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    streamHost_->disconnectFromMac();
}

}  // namespace tolvane
