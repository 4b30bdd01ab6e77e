#include "HostCore/Core/HostController.h"

#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Core/Brand.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/Log.h"
#include "HostCore/Core/PinPrompt.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/PairingManager.h"
#include "HostCore/Streaming/DisplayArrangement.h"
#include "HostCore/Streaming/StreamHost.h"
#include "HostCore/System/ScreenLock.h"
#include "common/Files.h"
#include "common/MainLoop.h"

namespace tolvane {

namespace fs = std::filesystem;

fs::path HostController::loginWindowStateCopy(const fs::path& systemRoot) {
    return systemRoot / loginWindowFolder / "state";
}

HostController::HostController(std::optional<fs::path> stateDirectory, Mode mode, platform::Platform platform,
                               Options options)
    : mode_(mode),
      self_(std::make_shared<HostController*>(this)),
      platform_(std::move(platform)),
      options_(std::move(options)) {
    HostProblems& problems = options_.problems ? *options_.problems : HostProblems::shared();

    // 1. The streaming host. (later:) the microphone receiver and keeping awake.
    SessionServices services;
    services.ports = PortLayout{options_.portOffset.value_or(GameStreamServer::portOffset())};
    services.virtualDisplays = platform_.virtualDisplays;
    services.displays = platform_.displayConfiguration;
    services.inputEvents = platform_.inputEvents;
    // The clocks are only read; the session's parts take them by reference.
    if (options_.clock) services.clock = const_cast<common::Clock*>(options_.clock);
    if (options_.scheduler) services.scheduler = options_.scheduler;
    if (options_.mainLoop) services.main = options_.mainLoop;
    streamHost_ = std::make_shared<StreamHost>(std::move(services));

    // 2. The host's name.
    const auto name = platform_.hostInfo ? platform_.hostInfo->localizedName() : std::nullopt;
    hostname_ = name && !name->empty() ? *name : "Mac";

    // 3. State and identity.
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

    // 4. The front door and the file server.
    GameStreamServer::Options serverOptions;
    serverOptions.portOffset = options_.portOffset;
    serverOptions.network = platform_.networkInterfaces;
    serverOptions.advertiser = platform_.serviceAdvertiser;
    serverOptions.clock = options_.clock;
    serverOptions.scheduler = options_.scheduler;
    serverOptions.problems = &problems;
    serverOptions.systemRoot = options_.systemRoot;
    serverOptions.ownerLookup = options_.ownerLookup;
    server_ = std::make_unique<GameStreamServer>(*state_, *identity_, hostname_, serverOptions);
    FileServer::Options fileOptions;
    fileOptions.port = PortLayout{options_.portOffset.value_or(GameStreamServer::portOffset())}.files();
    fileOptions.scheduler = options_.scheduler;
    fileOptions.problems = &problems;
    fileOptions.ownerLookup = options_.ownerLookup;
    files_ = std::make_unique<FileServer>(*identity_, *state_, fileOptions);

    // 5. Joining the objects: the file server's session and clipboard-file
    //    lookups and the shared drop store first. (later:) micLinks and
    //    micState; the session-change callback into keeping awake.
    files_->setSession([host = streamHost_](const std::string& fingerprint) { return host->fileSession(fingerprint); });
    files_->setClipFile([host = streamHost_](const std::string& fingerprint, std::uint32_t seq, int index) {
        return host->clipFile(fingerprint, seq, index);
    });
    streamHost_->drops = files_->drops();
    server_->launchHandler = [host = streamHost_](const HTTPRequest& request) { return host->launch(request); };
    server_->cancelHandler = [host = streamHost_] { host->cancel(); };
    server_->isBusy = [host = streamHost_] { return host->isBusy(); };
    streamHost_->deviceName = [state = state_.get()](const std::string& fingerprint) {
        return state->name(fingerprint);
    };
    // 6. (later:) user mode: remote access and session alerts.

    // 7. Mode differences.
    if (mode_ == Mode::loginWindow) {
        server_->pairingAllowed = false;
        server_->session = "loginwindow";
        server_->features.clear();
        server_->micLinks = nullptr;
        server_->micState = nullptr;
        streamHost_->clipboardEnabled = false;
        streamHost_->micDemandEnabled = false;
        files_->setSession(nullptr);
        displayLayoutFile_ = options_.systemRoot / loginWindowFolder / "display-layout.json";
    } else {
        // (later:) output muting with "muted-outputs.json" in the state folder.
        displayLayoutFile_ = state_->directory() / "display-layout.json";
    }

    // 8. The PIN prompt answers PIN pairing.
    server_->pairing().setPinProvider([dialogs = platform_.pinPrompt, loop = options_.mainLoop](
                                          const std::string&, PairingManager::PinCompletion completion) {
        if (!dialogs) {
            completion(std::nullopt);
            return;
        }
        PinPrompt::ask(dialogs, std::move(completion), loop ? *loop : common::MainLoop::shared());
    });

    DisplayArrangement::setRecordFile(displayLayoutFile_);

    // 9. (later:) the tunnel-link lookup and paired-change hook of remote access.
    // 10. The host settings of the streaming host, in user mode.
    if (mode_ == Mode::user) {
        std::weak_ptr<HostController*> weak = self_;
        streamHost_->hostSettings = [weak]() -> std::optional<HostSettings> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return (*self)->currentHostSettings();
        };
        streamHost_->onHostSetting = [weak](HostSettings::Key key, bool value) {
            if (auto self = weak.lock()) (*self)->hostSettingRequested(key, value);
        };
    }
}

HostSettings HostController::currentHostSettings() const {
    HostSettings s;
    // (later:) keepAwake from keeping awake, micAsInput from the microphone
    // receiver's input switcher; neither exists in this build.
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
        case HostSettings::Key::micAsInput:
            // (later:) keeping awake and the microphone's input switcher.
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
    // 2. (later:) outputs left muted.
    // 3. The screen-lock watcher.
    ScreenLock::shared().start();
    // 4. A display arrangement left by a crashed session.
    if (platform_.displayConfiguration) DisplayArrangement::restoreLeftover(*platform_.displayConfiguration);

    // 5. The HTTP, then the HTTPS listener.
    server_->start();

    // 6. The streaming host's RTSP server.
    streamHost_->start();
    // 7. User mode: the file server (a failure only logged). (later:) the
    //    microphone receiver.
    if (mode_ == Mode::user) {
        try {
            files_->start();
        } catch (const std::exception& e) {
            Log::error("files", "file port " + std::to_string(server_->portLayout().files()) +
                                    " unavailable: " + e.what());
        }
    }
    // 8. (later:) the keep-awake assertions.
    // 9. (later:) remote access when "roamwiseEnabled" is set.

    // 10.
    Log::info("main", "Korvel host \"" + hostname_ + "\" id " + state_->uniqueID() + ", state in " +
                          state_->directory().string());
}

void HostController::shutdown(ShutdownReason because) {
    if (shutDown_) return;
    shutDown_ = true;
    // 1. End the running session with the matching reason (4 s).
    streamHost_->shutdown(4, because);
    // 2. User mode: stop the file server. (later:) the microphone receiver.
    if (mode_ == Mode::user) files_->stop();
    // (later:) 3. release the keep-awake assertions; 4. stop remote access.
    // The listeners are not closed one by one: the process ends.
}

void HostController::disconnect() {
    streamHost_->disconnectFromMac();
}

}  // namespace tolvane
