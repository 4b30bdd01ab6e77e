#pragma once
// The host's front door: plain HTTP and HTTPS listeners on which streaming
// clients discover the host ("/serverinfo"), pair with it ("/pair") and, over
// HTTPS with a paired certificate, list its one application, launch, resume
// and cancel a stream, and reach the host's extension routes.
//
// The engine builds one with its observer (the calls the server makes out),
// sets its settings, then calls start() once. Routing reads the settings
// without a lock, so set them before start(); the observer's calls must be
// safe to make from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/Core/AddressLog.h"
#include "HostCore/Core/ListenerWatch.h"
#include "HostCore/Core/PortLayout.h"
#include "HostCore/GameStream/HTTPRequest.h"
#include "HostCore/GameStream/HTTPServer.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/Status.h"

namespace tolvane {

namespace platform {
class NetworkInterfaces;
class ServiceAdvertiser;
}  // namespace platform
class HostProblems;
class HostState;
class PairingCodeWindow;
class PairingManager;
class ServerIdentity;

// What the server asks of the rest of the host. A call left empty is a
// feature the host does not offer.
struct GameStreamServerObserver {
    using Query = std::map<std::string, std::string>;
    // "/launch" and "/resume": the streaming host's launch.
    std::function<HTTPResponse(const HTTPRequest&)> launch;
    // "/cancel": the streaming host's cancel.
    std::function<void()> cancel;
    // True from a session's creation until its teardown has finished; empty: never busy.
    std::function<bool()> isBusy;
    // Fresh microphone pairing links for "/vesperdun/mic"; may throw.
    std::function<std::vector<std::string>()> micLinks;
    // The microphone bridge's state word for the server information.
    std::function<std::string()> micState;
    // A request over HTTPS with a paired client's certificate came from this
    // address (the microphone keeps a Hello budget for it a while).
    std::function<void(const std::string& address)> pairedClientSeen;
    // The remote-access pairing responder: the request's query, the client
    // fingerprint and the laptop's name in, the whole answer out. Its
    // presence adds "roamwise" and serves "/tv/roamwise".
    using RoamwiseResponder = std::function<HTTPResponse(const Query& query, const std::string& fingerprint,
                                                         const std::optional<std::string>& name)>;
    RoamwiseResponder roamwise;
    // Whether the login-window launch agent is installed (adds
    // "loginwindow"); empty: whether its service unit exists below the
    // system root.
    std::function<bool()> loginWindowInstalled;
};

struct GameStreamServerOptions {
    // The port offset; none: the process's (VDHOST_PORT_OFFSET).
    std::optional<std::uint16_t> portOffset;
    // The network facts of the server information; none: no interfaces.
    std::shared_ptr<platform::NetworkInterfaces> network;
    // Advertises the HTTP listener when the offset is 0.
    std::shared_ptr<platform::ServiceAdvertiser> advertiser;
    const common::Clock* clock = nullptr;         // default: the system clock
    common::Scheduler* scheduler = nullptr;       // default: the system scheduler
    HostProblems* problems = nullptr;             // required by start(): where busy ports go
    // Prefix of the system-wide folders ("/var/lib/...", "/etc/..."); tests use a scratch folder.
    std::filesystem::path systemRoot = "/";
    // Replaces the lookup of the process that holds a busy port.
    ListenerWatch::Lookup ownerLookup;
};

class GameStreamServer {
public:
    using Options = GameStreamServerOptions;
    using Observer = GameStreamServerObserver;
    using Query = Observer::Query;

    // The feature words advertised by default.
    static const std::vector<std::string>& defaultFeatures();
    // The login-window service unit, below the system root.
    static constexpr const char* loginScreenUnit = "etc/systemd/system/com.brisalt.tolvane.loginwindow.service";

    GameStreamServer(HostState& state, const ServerIdentity& identity, std::string hostname, Observer observer,
                     Options options = {});
    // Requests still being routed finish first; later ones get "gone" (503).
    ~GameStreamServer();
    GameStreamServer(const GameStreamServer&) = delete;
    GameStreamServer& operator=(const GameStreamServer&) = delete;

    // Set before start().
    // Feature words of the host's own element (the app appends "restart").
    std::vector<std::string> features;
    // The session kind: "user", or "loginwindow" at the login window.
    std::string session = "user";
    // Whether "/pair" is served.
    bool pairingAllowed = true;

    HostState& state() const { return state_; }
    const ServerIdentity& identity() const { return identity_; }
    const std::string& hostname() const { return hostname_; }
    PairingManager& pairing() const { return *pairing_; }
    PairingCodeWindow& codeWindow() const { return *codeWindow_; }
    const PortLayout& portLayout() const { return ports_; }
    const Observer& observer() const { return observer_; }

    // Creates and starts the HTTP, then the HTTPS listener. Fails with the
    // port layout's refusal for an offset that does not fit, and with why a
    // listener cannot be created, naming its port (nothing is started then).
    // A busy port is not a failure: the listener waits for it.
    common::Status start();
    HTTPServer* http() const { return http_.get(); }
    HTTPServer* https() const { return https_.get(); }

    // The "/serverinfo" answer.
    HTTPResponse serverInfo(const HTTPRequest& request) const;
    // The host's own element of the server information.
    std::string tolvaneElement() const;
    static std::string tolvaneElement(const std::string& addresses, const std::optional<std::string>& mic,
                                      const std::vector<std::string>& features,
                                      const std::optional<std::string>& session);

    // The menu's address label ("Ethernet 192.168.1.20"), or none.
    static std::optional<std::string> primaryAddressLabel(const platform::NetworkInterfaces& network);

    struct Guard;

private:
    void route(const HTTPRequest& request, const HTTPServer::Reply& reply);
    std::optional<HTTPResponse> requirePaired(const HTTPRequest& request);
    HTTPResponse micAnswer(const HTTPRequest& request) const;

    HostState& state_;
    const ServerIdentity& identity_;
    const std::string hostname_;
    const Observer observer_;
    const Options options_;
    const PortLayout ports_;
    std::shared_ptr<PairingCodeWindow> codeWindow_;
    std::shared_ptr<PairingManager> pairing_;
    std::shared_ptr<Guard> guard_;
    // What strangers asked for, and what was refused them: a few lines per
    // address group each.
    std::unique_ptr<AddressLog> requests_;
    std::unique_ptr<AddressLog> refusals_;
    std::unique_ptr<HTTPServer> http_;
    std::unique_ptr<HTTPServer> https_;
};

}  // namespace tolvane
