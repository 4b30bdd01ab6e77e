#include "HostCore/Engine/HostController.h"

#include "common/SerialQueue.h"

#include "HostCore/Clipboard/DropTarget.h"
#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Core/Brand.h"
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
#include "HostCore/System/SessionAlerts.h"
#include "HostCore/System/SetupChecks.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/SerialQueue.h"
#include "common/MainLoop.h"

namespace tolvane {

namespace fs = std::filesystem;

fs::path HostController::loginWindowStateCopy(const fs::path& systemRoot) {
    return systemRoot / loginWindowFolder / "state";
}

namespace {

// A Mac account always has its Desktop and Downloads folders; a fresh Linux
// account may lack them. A drop into one of them makes it (private to the
// user) rather than failing.
DropTarget::Folder withHomeFolderMade(DropTarget::Folder folder, platform::Finder& finder) {
    const fs::path home = finder.homeFolder();
    if (folder.url == home / "Desktop" || folder.url == home / "Downloads") {
        std::error_code ec;
        if (fs::create_directory(folder.url, ec)) fs::permissions(folder.url, fs::perms::owner_all, ec);
    }
    return folder;
}

}  // namespace

HostController::HostController(std::optional<fs::path> stateDirectory, Mode mode, platform::Platform platform,
                               EngineContext& context, Options options)
    : mode_(mode),
      self_(std::make_shared<HostController*>(this)),
      platform_(std::move(platform)),
      context_(context),
      options_(std::move(options)) {
    HostProblems& problems = context_.problems;
    // The clocks are only read; the parts that want a mutable pointer take them by reference.
    common::Clock* clock = const_cast<common::Clock*>(&context_.clock);

    // 1. The host's name.
    const auto name = platform_.hostInfo ? platform_.hostInfo->localizedName() : std::nullopt;
    hostname_ = name && !name->empty() ? *name : "Mac";

    // 2. State and identity. The PKCS#12 passphrase is a setting; unset, it
    // stays the value that existing "identity.p12" files were written with.
    if (options_.identity.pkcs12Passphrase == ServerIdentity::defaultPKCS12Passphrase) {
        if (auto value = common::environment("VDHOST_PKCS12_PASSPHRASE"); value && !value->empty()) {
            options_.identity.pkcs12Passphrase = std::move(*value);
        }
    }
    if (mode_ == Mode::loginWindow) {
        std::optional<fs::path> pairedFile;
        if (const auto value = common::environment("VDHOST_PAIRED_FILE")) pairedFile = fs::path(*value);
        const fs::path directory = stateDirectory ? *stateDirectory : loginWindowStateCopy(options_.systemRoot);
        state_ = std::make_unique<HostState>(directory, pairedFile, true, problems);
        identity_ = std::make_unique<ServerIdentity>(state_->directory(), false, options_.identity);
    } else {
        state_ = std::make_unique<HostState>(stateDirectory, std::nullopt, false, problems);
        for (const auto& note : Brand::takeMigrationNotes()) Log::info("main", note);
        identity_ = std::make_unique<ServerIdentity>(state_->directory(), true, options_.identity);
    }

    // 3. Keeping awake, remote access and the streaming host with its
    //    observer (once the folder of its layout record is known).
    displayLayoutFile_ = mode_ == Mode::loginWindow
                             ? options_.systemRoot / loginWindowFolder / "display-layout.json"
                             : state_->directory() / "display-layout.json";
    SessionServices services;
    services.ports = PortLayout{options_.portOffset.value_or(PortLayout::processOffset())};
    services.virtualDisplays = platform_.virtualDisplays;
    services.displays = platform_.displayConfiguration;
    services.inputEvents = platform_.inputEvents;
    services.finder = platform_.finder;
    services.clock = clock;
    services.scheduler = &context_.scheduler;
    services.main = &context_.main;
    services.screenLock = &context_.screenLock;
    services.filePacer = &context_.filePacer;
    services.problems = &problems;
    services.videoFrameBuffers = context_.videoFrameBuffers;
    services.keyboardLayout = context_.keyboardLayout;
    services.powerAssertions = context_.powerAssertions;
    services.audioHAL = context_.audioHAL;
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
        ClipboardSync::Queue::onRunner(std::make_shared<common::SerialQueue>("clipboard", *services.scheduler)));
    keepAwake_ = std::make_shared<KeepAwake>(true, std::make_unique<SystemPowerBackend>(platform_.powerAssertions));
    // Remote access (user mode) comes first: the streaming host asks it for
    // a tunneled client's link, the front door answers its pairing route.
    GameStreamServer::Observer::RoamwiseResponder roamwisePairing;
    if (mode_ == Mode::user) roamwisePairing = makeRoamwise();
    std::weak_ptr<HostController*> weak = self_;
    StreamHost::Observer hostObserver;
    hostObserver.deviceName = [state = state_.get()](const std::string& fingerprint) {
        return state->name(fingerprint);
    };
    hostObserver.sessionChange = [keepAwake = keepAwake_](bool active) { keepAwake->setSessionActive(active); };
    hostObserver.restartRequest = [weak](const std::optional<std::string>& clientName) {
        auto self = weak.lock();
        if (!self) return;
        if (!(*self)->onRestartRequest) {
            Log::info(kSessionLog, "restart isn't available here; ignored");
            return;
        }
        (*self)->onRestartRequest(clientName);
    };
    if (roamwise_) {
        std::weak_ptr<RoamwiseController> weakRoamwise = roamwise_;
        hostObserver.tunnelLink = [weakRoamwise](const std::optional<std::string>& fingerprint)
            -> std::optional<RoamwiseLink> {
            auto controller = weakRoamwise.lock();
            if (!controller) return std::nullopt;
            return controller->link(fingerprint);
        };
    }
    // The host settings of the streaming host, in user mode.
    if (mode_ == Mode::user) {
        hostObserver.hostSettings = [weak]() -> std::optional<HostSettings> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return (*self)->currentHostSettings();
        };
        hostObserver.hostSetting = [weak](HostSettings::Key key, bool value) {
            if (auto self = weak.lock()) (*self)->hostSettingRequested(key, value);
        };
    }
    streamHost_ = std::make_shared<StreamHost>(std::move(services), std::move(hostObserver));

    // The microphone receiver (built in both modes, started in user mode
    // only; it opens nothing until then). Its secret store lives beside the
    // state, so it is made once the state folder is known.
    {
        MicReceiverOptions mic;
        mic.audioHAL = platform_.audioHAL;
        mic.defaults = platform_.userDefaults;
        mic.secretsFolder = state_->directory() / "keychain";
        mic.secrets = options_.micSecrets;
        mic.portOffset = options_.portOffset;
        mic.problems = &problems;
        mic.clock = clock;
        mic.scheduler = &context_.scheduler;
        mic.ownerLookup = options_.ownerLookup;
        mic_ = std::make_shared<MicReceiver>(std::move(mic));
    }
    // 4. The front door with its observer, and the file server.
    GameStreamServer::Options serverOptions;
    serverOptions.portOffset = options_.portOffset;
    serverOptions.network = platform_.networkInterfaces;
    serverOptions.advertiser = platform_.serviceAdvertiser;
    serverOptions.clock = &context_.clock;
    serverOptions.scheduler = &context_.scheduler;
    serverOptions.problems = &problems;
    serverOptions.systemRoot = options_.systemRoot;
    serverOptions.ownerLookup = options_.ownerLookup;
    GameStreamServer::Observer serverObserver;
    serverObserver.launch = [host = streamHost_](const HTTPRequest& request) { return host->launch(request); };
    serverObserver.cancel = [host = streamHost_] { host->cancel(); };
    serverObserver.isBusy = [host = streamHost_] { return host->isBusy(); };
    if (mode_ == Mode::user) {
        serverObserver.micLinks = [mic = mic_] { return mic->pairingLinks(); };
        serverObserver.micState = [mic = mic_] { return mic->serverInfoState(); };
    }
    serverObserver.roamwise = std::move(roamwisePairing);
    server_ = std::make_unique<GameStreamServer>(*state_, *identity_, hostname_, std::move(serverObserver),
                                                 serverOptions);
    FileServer::Options fileOptions;
    fileOptions.port = PortLayout{options_.portOffset.value_or(PortLayout::processOffset())}.files();
    fileOptions.scheduler = &context_.scheduler;
    fileOptions.problems = &problems;
    fileOptions.pacer = &context_.filePacer;
    fileOptions.ownerLookup = options_.ownerLookup;
    files_ = std::make_unique<FileServer>(*identity_, *state_, fileOptions);

    // 5. Joining the objects: the file server's session and clipboard-file
    //    lookups and the shared drop store.
    files_->setSession([host = streamHost_](const std::string& fingerprint) { return host->fileSession(fingerprint); });
    files_->setClipFile([host = streamHost_](const std::string& fingerprint, std::uint32_t seq, int index) {
        return host->clipFile(fingerprint, seq, index);
    });
    streamHost_->drops = files_->drops();
    // Where a drop lands: the folder under the laptop's pointer, Downloads
    // without a position. Both run on the file connection's thread, off the
    // main loop, since asking Finder may take up to 30 s.
    if (platform_.finder) {
        files_->setFolderAt([finder = platform_.finder](platform::Point point) {
            return withHomeFolderMade(DropTarget::folder(*finder, point), *finder);
        });
        files_->setDownloads([finder = platform_.finder] {
            return withHomeFolderMade(DropTarget::url(*finder, DropTarget::Place::downloads()), *finder);
        });
    }
    // 6. User mode: session alerts with the default
    //    settings and no notice poster (the app installs one).
    if (mode_ == Mode::user) {
        sessionAlerts_ = std::make_shared<SessionAlerts>(
            SessionAlertSettings(),
            std::make_shared<ShortcutScreenLocker>(platform_.screenLockState, platform_.screenLocker,
                                                   context_.main),
            nullptr);
        streamHost_->sessionAlerts = sessionAlerts_;
    }

    // 7. Mode differences.
    if (mode_ == Mode::loginWindow) {
        server_->pairingAllowed = false;
        server_->session = "loginwindow";
        server_->features.clear();
        streamHost_->clipboardEnabled = false;
        streamHost_->micDemandEnabled = false;
        files_->setSession(nullptr);
    } else {
        // Output muting with "muted-outputs.json" in the state folder.
        if (platform_.outputDevices) {
            outputMuter_ = std::make_shared<OutputMuter>(
                platform_.outputDevices, state_->directory() / OutputMuter::recordFileName, problems);
            streamHost_->outputMuter = outputMuter_;
        }
    }

    // 8. The PIN prompt answers PIN pairing.
    askPinsThrough(server_->pairing(), platform_.pinPrompt, context_.main);

    // 9. The paired-change hook of remote access.
    if (roamwise_) {
        std::weak_ptr<RoamwiseController> weakRoamwise = roamwise_;
        state_->onPairedChange = [previous = state_->onPairedChange, weakRoamwise] {
            if (previous) previous();
            if (auto controller = weakRoamwise.lock()) controller->pairingChanged();
        };
    }
}

HostSettings HostController::currentHostSettings() const {
    HostSettings s;
    s.keepAwake = keepAwake_->isEnabled();
    s.micAsInput = mic_->inputSwitcher().isEnabled();
    s.hidePointer = streamHost_->hidePointer();
    s.ctrlIsCommand = streamHost_->swapControlAndCommand;
    return s;
}

void HostController::hostSettingRequested(HostSettings::Key key, bool value) {
    if (onHostSettingRequest) {
        onHostSettingRequest(key, value);
        return;
    }
    switch (key) {
        case HostSettings::Key::hidePointer:
            streamHost_->setHidePointer(value);
            break;
        case HostSettings::Key::ctrlIsCommand:
            streamHost_->swapControlAndCommand = value;
            break;
        case HostSettings::Key::keepAwake:
            keepAwake_->setEnabled(value);
            break;
        case HostSettings::Key::micAsInput:
            mic_->inputSwitcher().setEnabled(value);
            break;
    }
    streamHost_->sendHostSettings();
}

HostController::~HostController() {
    self_.reset();
}

void HostController::start() {
    if (started_) return;
    started_ = true;
    // Every port must fit before anything listens.
    if (!server_->portLayout().fits()) throw PortOffsetError(server_->portLayout().offset);

    // 1. Input injection needs the accessibility permission.
    if (platform_.accessibilityTrust && !platform_.accessibilityTrust->isTrusted()) {
        Log::warn("main", "Accessibility permission is missing; remote keyboard and mouse will not work");
    }
    // 2. Outputs left muted.
    if (outputMuter_) outputMuter_->restoreLeftovers();
    // 3. The screen-lock watcher.
    context_.screenLock.start(context_.scheduler);
    // 4. A display arrangement left by a crashed session.
    if (platform_.displayConfiguration) DisplayArrangement::restoreLeftover(*platform_.displayConfiguration, displayLayoutFile_);

    // 5. The HTTP, then the HTTPS listener.
    server_->start();

    // 6. The streaming host's RTSP server.
    streamHost_->start();
    // 7. User mode: the file server (a failure only logged), then the
    //    microphone receiver.
    if (mode_ == Mode::user) {
        try {
            files_->start();
        } catch (const std::exception& e) {
            Log::error("files", "file port " + std::to_string(server_->portLayout().files()) +
                                    " unavailable: " + e.what());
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
}

void HostController::shutdown(ShutdownReason because) {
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

GameStreamServer::Observer::RoamwiseResponder HostController::makeRoamwise() {
    const fs::path stateDirectory = state_->directory();
    auto keys = std::make_shared<RoamwiseKeys>(std::make_shared<KeychainItemStore>(stateDirectory / "Secrets"));
    auto pins = RoamwisePins::inStateFolder(stateDirectory);
    auto pairing = std::make_shared<RoamwisePairing>(
        RoamwisePairing{keys, pins, std::string(RoamwiseController::defaultServer)});
    GameStreamServer::Observer::RoamwiseResponder responder =
        [pairing](const GameStreamServer::Query& query, const std::string& fingerprint,
                  const std::optional<std::string>& name) { return pairing->handle(query, fingerprint, name); };

    std::shared_ptr<JSONPostTransport> transport = options_.webTransport;
    if (!transport) transport = std::make_shared<NoWebTransport>();
    auto tickets =
        std::make_shared<RoamwiseTicketClient>(std::string(RoamwiseTicketClient::defaultBase), std::move(transport));

    RoamwiseController::Init init;
    init.directory = stateDirectory / "RoamwiseAgent";
    const fs::path program = platform_.hostInfo ? platform_.hostInfo->executablePath() : fs::path();
    init.agentURL = RoamwiseController::bundledAgentURL(program.parent_path().parent_path().parent_path());
    init.keys = keys;
    init.pins = pins;
    init.tickets = tickets;
    // The host's sign-in to the account service: its address is a user
    // setting, its credential lives in the secret store.
    init.account = std::make_shared<RoamwiseAccount>(std::make_shared<KeychainItemStore>(stateDirectory / "Secrets"),
                                                     platform_.userDefaults, state_->uniqueID());
    std::weak_ptr<HostController*> weak = self_;
    init.isPaired = [weak](const std::string& fingerprint) {
        auto self = weak.lock();
        return self && (*self)->state().isPaired(fingerprint);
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
    streamHost_->disconnectFromMac();
}

}  // namespace tolvane
