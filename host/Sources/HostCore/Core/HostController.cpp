#include "HostCore/Core/HostController.h"

#include "HostCore/Core/Brand.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/Log.h"
#include "HostCore/Core/PinPrompt.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/GameStream/PairingManager.h"
#include "common/Files.h"
#include "common/MainLoop.h"

namespace tolvane {

namespace fs = std::filesystem;

fs::path HostController::loginWindowStateCopy(const fs::path& systemRoot) {
    return systemRoot / loginWindowFolder / "state";
}

HostController::HostController(std::optional<fs::path> stateDirectory, Mode mode, platform::Platform platform,
                               Options options)
    : mode_(mode), platform_(std::move(platform)), options_(std::move(options)) {
    HostProblems& problems = options_.problems ? *options_.problems : HostProblems::shared();

    // 1. (later:) the streaming host, the microphone receiver and keeping awake.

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

    // 4. The front door. (later:) the file server.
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

    // 5. (later:) joining the objects: the file server's session and
    //    clipboard-file lookups, the shared drop store, the server's
    //    launchHandler, cancelHandler, isBusy, micLinks and micState, the
    //    streaming host's device-name lookup and session-change callback.
    // 6. (later:) user mode: remote access and session alerts.

    // 7. Mode differences.
    if (mode_ == Mode::loginWindow) {
        server_->pairingAllowed = false;
        server_->session = "loginwindow";
        server_->features.clear();
        server_->micLinks = nullptr;
        server_->micState = nullptr;
        // (later:) the streaming host's clipboard and microphone-demand
        // extensions off, no file-server session lookup.
        displayLayoutFile_ = options_.systemRoot / loginWindowFolder / "display-layout.json";
    } else {
        // (later:) output muting with "muted-outputs.json" in the state folder.
        displayLayoutFile_ = state_->directory() / "display-layout.json";
    }

    // 8. The PIN prompt answers PIN pairing.
    server_->pairing().setPinProvider(
        [dialogs = platform_.pinPrompt, loop = options_.mainLoop](const std::string&,
                                                                  PairingManager::PinCompletion completion) {
            if (!dialogs) {
                completion(std::nullopt);
                return;
            }
            PinPrompt::ask(dialogs, std::move(completion), loop ? *loop : common::MainLoop::shared());
        });

    // 9., 10. (later:) the tunnel-link lookup and paired-change hook of
    //    remote access; the host-settings provider and handler of the
    //    streaming host.
}

HostController::~HostController() = default;

void HostController::start() {
    if (started_) return;
    started_ = true;
    // Every port must fit before anything listens.
    if (!server_->portLayout().fits()) throw PortOffsetError(server_->portLayout().offset);

    // 1. Input injection needs the accessibility permission.
    if (platform_.accessibilityTrust && !platform_.accessibilityTrust->isTrusted()) {
        Log::warn("main", "Accessibility permission is missing; remote keyboard and mouse will not work");
    }
    // 2.-4. (later:) outputs left muted, the screen-lock watcher, a display
    //    arrangement left by a crashed session.

    // 5. The HTTP, then the HTTPS listener.
    server_->start();

    // 6. (later:) the streaming host's RTSP server.
    // 7. (later:) user mode: the file server (a failure only logged) and the
    //    microphone receiver.
    // 8. (later:) the keep-awake assertions.
    // 9. (later:) remote access when "roamwiseEnabled" is set.

    // 10.
    Log::info("main", "Korvel host \"" + hostname_ + "\" id " + state_->uniqueID() + ", state in " +
                          state_->directory().string());
}

void HostController::shutdown(ShutdownReason because) {
    if (shutDown_) return;
    shutDown_ = true;
    (void)because;
    // (later:) 1. end the running session (4 s) with the matching reason;
    // 2. user mode: stop the file server and the microphone receiver;
    // 3. release the keep-awake assertions; 4. stop remote access.
    // The listeners are not closed one by one: the process ends.
}

void HostController::disconnect() {
    // (later:) the streaming host ends its session from the host's side and
    // releases a parked virtual display.
}

}  // namespace tolvane
