#pragma once
// The host engine: builds every engine object of one host process, joins
// them with callbacks, starts them in a fixed order and stops them again.
// In one of two modes: `user` (the logged-in user's host) and `loginWindow`
// (the root-owned copy that streams before anyone logs in: read-only state,
// no pairing, no extension features). Everything it shares with other parts
// (main loop, time, problems, screen lock, file pacer, administrator script)
// comes from the EngineContext it is given, so two engines in one process
// share nothing.
//
// Calling order: construct, set callbacks and settings on the engine
// objects, start() once, disconnect() any number of times, shutdown() once.
// No thread, queue or lock of its own: it lives on the sequence that starts it
// (the program's main thread) and is used and destroyed there (checked in
// debug builds). No callback it hands out points back to it: what other
// threads ask (the host settings, whether a device is paired, a device's name)
// reaches the parts that hold the answer through weak pointers.
//
// The constructor builds the parts in order (state and identity, the
// streaming host, the microphone receiver, the servers), joins them, adds the
// user's parts or closes the login-window copy, and joins remote access and
// the host settings.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HostCore/Core/HostSettings.h"
#include "HostCore/Core/ListenerWatch.h"
#include "HostCore/Core/RestartReply.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Engine/EngineContext.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/Streaming/ShutdownReason.h"
#include "Platform/Platform.h"
#include "common/SequenceChecker.h"
#include "common/Status.h"

namespace vxl {
class SecretStore;
}

namespace tolvane {

class FileServer;
class KeepAwake;
class SessionAlerts;
class JSONPostTransport;
class RoamwiseController;
class HostState;
class MicReceiver;
class OutputMuter;
class StreamHost;
struct SessionServices;
struct StreamHostObserver;

struct HostControllerOptions {
    // Prefix of the system-wide folders ("/var/lib/...", "/etc/..."); tests use a scratch folder.
    std::filesystem::path systemRoot = "/";
    // The port offset; none: the process's (VDHOST_PORT_OFFSET).
    std::optional<std::uint16_t> portOffset;
    ServerIdentity::Options identity;
    // Replaces the lookup of the process that holds a busy port.
    ListenerWatch::Lookup ownerLookup;
    // How the remote-access ticket client posts to the account service;
    // none: every post fails as unreachable.
    std::shared_ptr<JSONPostTransport> webTransport;
    // The microphone pairing's secret store; none: the file store in the
    // folder "MicrophoneSecrets" of the state folder (an earlier version's
    // "keychain" is moved there once).
    std::shared_ptr<vxl::SecretStore> micSecrets;
};

class HostController {
public:
    enum class Mode { user, loginWindow };
    // Why the engine stops; the running session ends with the matching reason.
    using ShutdownReason = StreamHostShutdownReason;
    using Options = HostControllerOptions;

    // The login-window copy's folder, below the system root.
    static constexpr const char* loginWindowFolder = "var/lib/korvel";

    // Builds and wires the engine. `stateDirectory` none: the user's state
    // folder (user mode) or the login-window state copy. Throws the error of
    // the state (std::filesystem::filesystem_error) or of the identity
    // (CertError, std::filesystem::filesystem_error, std::system_error);
    // nothing is started then. `context` (built over the same platform)
    // must outlive the engine.
    HostController(std::optional<std::filesystem::path> stateDirectory, Mode mode, platform::Platform platform,
                   EngineContext& context, Options options = {});
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Starts the engine once. Fails with the port layout's refusal
    // (invalidArgument) when a port would pass 65535, before anything
    // listens, and with why a listener cannot be created, naming its port;
    // what started before then stays until the engine goes. A busy
    // GameStream port is not a failure: it is reported to HostProblems and
    // taken once free. A second call does nothing and succeeds.
    common::Status start();
    // Stops the engine. Never fails.
    void shutdown(ShutdownReason because);
    // Ends the running session from the host's side.
    void disconnect();

    Mode mode() const { return mode_; }
    HostState& state() const { return *state_; }
    ServerIdentity& identity() const { return *identity_; }
    GameStreamServer& server() const { return *server_; }
    StreamHost& streamHost() const { return *streamHost_; }
    MicReceiver& mic() const { return *mic_; }
    // The TLS file server: built in both modes, started in user mode only.
    FileServer& files() const { return *files_; }
    const std::string& hostname() const { return hostname_; }
    const platform::Platform& platform() const { return platform_; }
    EngineContext& context() const { return context_; }
    KeepAwake& keepAwake() const { return *keepAwake_; }
    // Absent in login-window mode.
    const std::shared_ptr<SessionAlerts>& sessionAlerts() const { return sessionAlerts_; }
    // The remote-access controller; none at the login window.
    RoamwiseController* roamwise() const { return roamwise_.get(); }

    // Where a changed display arrangement is recorded: "display-layout.json"
    // in the state folder (user) or in the login-window folder.
    const std::filesystem::path& displayLayoutFile() const { return displayLayoutFile_; }
    // The login-window state copy: the folder "state" in the login-window folder.
    static std::filesystem::path loginWindowStateCopy(const std::filesystem::path& systemRoot = "/");

    // Set by the app: receives the host-setting changes a laptop asks for
    // (on the session's sequence); until then the engine applies them.
    void setOnHostSettingRequest(std::function<void(HostSettings::Key, bool)> request);
    // Set by the app: a laptop asked to restart the host (the name it goes
    // by, if known); `reply` tells that laptop what happens. Unset, the
    // request is logged and ignored.
    using RestartRequest = std::function<void(const std::optional<std::string>& clientName, RestartReplier reply)>;
    void setOnRestartRequest(RestartRequest request);

    // The four host settings as the engine holds them now.
    HostSettings currentHostSettings() const;

private:
    struct SettingsLink;
    static std::string hostNameOf(const platform::Platform& platform);
    static HostSettings hostSettingsOf(const KeepAwake& keepAwake, MicReceiver& mic, const StreamHost& host);
    // The steps of construction, in their order.
    void makeStateAndIdentity(const std::optional<std::filesystem::path>& stateDirectory);
    SessionServices sessionServices();
    void makeStreamHost();
    StreamHostObserver streamHostObserver();
    void makeMicReceiver();
    void makeServers(GameStreamServerObserver::RoamwiseResponder roamwisePairing);
    void joinFileServer();
    // Makes the remote-access controller; gives the pairing route's responder.
    GameStreamServerObserver::RoamwiseResponder makeRoamwise();
    void makeSessionAlerts();
    void makeOutputMuter();
    void closeForLoginWindow();
    void joinRemoteAccess();
    void followPairedListAtLoginScreen();

    const Mode mode_;
    std::shared_ptr<StreamHost> streamHost_;
    // Shared with the lookups of paired devices that other threads make.
    std::shared_ptr<HostState> state_;
    std::unique_ptr<ServerIdentity> identity_;
    std::unique_ptr<GameStreamServer> server_;
    std::shared_ptr<MicReceiver> mic_;
    std::unique_ptr<FileServer> files_;
    std::string hostname_;
    platform::Platform platform_;
    EngineContext& context_;
    Options options_;
    std::filesystem::path displayLayoutFile_;
    // User mode only.
    std::shared_ptr<OutputMuter> outputMuter_;
    bool started_ = false;
    bool shutDown_ = false;
    std::shared_ptr<KeepAwake> keepAwake_;
    std::shared_ptr<SessionAlerts> sessionAlerts_;
    // Remote access, user mode only.
    std::shared_ptr<RoamwiseController> roamwise_;
    // What the sessions ask of the engine's parts and the app's hooks.
    std::shared_ptr<SettingsLink> settings_;
    // Bound by start(): an engine may be built elsewhere and handed over.
    common::SequenceChecker sequence_{common::SequenceChecker::detached};
};

}  // namespace tolvane
