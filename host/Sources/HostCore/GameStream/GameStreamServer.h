#pragma once
// The host's front door: plain HTTP and HTTPS listeners on which streaming
// clients discover the host ("/serverinfo"), pair with it ("/pair") and, over
// HTTPS with a paired certificate, list its one application, launch, resume
// and cancel a stream, and reach the host's extension routes. Also the port
// layout of the whole host.
//
// The engine builds one, installs its callbacks and settings, then calls
// start() once. Routing reads the fields without a lock, so set them all
// before start(); the callbacks must be safe to call from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostCore/Core/ListenerWatch.h"
#include "HostCore/GameStream/HTTPRequest.h"
#include "HostCore/GameStream/HTTPServer.h"
#include "common/Clock.h"
#include "common/Scheduler.h"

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

// Every port of the host: a fixed base plus one offset.
struct PortLayout {
    static constexpr std::uint16_t httpsBase = 47984;
    static constexpr std::uint16_t httpBase = 47989;
    static constexpr std::uint16_t videoBase = 47998;
    static constexpr std::uint16_t controlBase = 47999;
    static constexpr std::uint16_t audioBase = 48000;
    static constexpr std::uint16_t rtspBase = 48010;
    static constexpr std::uint16_t micBase = 48111;
    static constexpr std::uint16_t filesBase = 48112;
    // The largest offset that keeps every port below 65536.
    static constexpr std::uint16_t maxOffset = 65535 - filesBase;

    std::uint16_t offset = 0;

    // False when some port would pass 65535; the ports below are then
    // meaningless and the host must not start.
    bool fits() const { return offset <= maxOffset; }
    std::uint16_t https() const { return port(httpsBase); }
    std::uint16_t http() const { return port(httpBase); }
    std::uint16_t video() const { return port(videoBase); }
    std::uint16_t control() const { return port(controlBase); }
    std::uint16_t audio() const { return port(audioBase); }
    std::uint16_t rtsp() const { return port(rtspBase); }
    std::uint16_t mic() const { return port(micBase); }
    std::uint16_t files() const { return port(filesBase); }

private:
    std::uint16_t port(std::uint16_t base) const { return static_cast<std::uint16_t>(base + offset); }
};

// A port offset that would push a port past 65535.
class PortOffsetError : public std::runtime_error {
public:
    explicit PortOffsetError(std::uint16_t offset);
    std::uint16_t offset() const { return offset_; }

private:
    std::uint16_t offset_;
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
    using Query = std::map<std::string, std::string>;

    // The process's port offset, read once from VDHOST_PORT_OFFSET: an
    // optional "+" and decimal digits fitting 16 bits; anything else is 0.
    static std::uint16_t portOffset();
    static std::uint16_t parsePortOffset(const std::optional<std::string>& text);
    // The process's ports.
    static PortLayout ports() { return PortLayout{portOffset()}; }
    static std::uint16_t httpPort() { return ports().http(); }
    static std::uint16_t httpsPort() { return ports().https(); }
    static std::uint16_t rtspPort() { return ports().rtsp(); }

    // The feature words advertised by default.
    static const std::vector<std::string>& defaultFeatures();
    // The login-window service unit, below the system root.
    static constexpr const char* loginWindowPlist = "etc/systemd/system/com.brisalt.tolvane.loginwindow.service";

    GameStreamServer(HostState& state, const ServerIdentity& identity, std::string hostname, Options options = {});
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
    // Whether the login-window launch agent is installed (adds "loginwindow").
    std::function<bool()> loginWindowInstalled;
    // The remote-access pairing responder: the request's query, the client
    // fingerprint and the laptop's name in, the whole answer out. Its
    // presence adds "roamwise" and serves "/tv/roamwise".
    std::function<HTTPResponse(const Query& query, const std::string& fingerprint,
                               const std::optional<std::string>& name)>
        roamwise;
    // "/launch" and "/resume": the streaming host's launch.
    std::function<HTTPResponse(const HTTPRequest&)> launchHandler;
    // "/cancel": the streaming host's cancel.
    std::function<void()> cancelHandler;
    // True from a session's creation until its teardown has finished.
    std::function<bool()> isBusy;
    // Fresh microphone pairing links for "/vesperdun/mic"; may throw.
    std::function<std::vector<std::string>()> micLinks;
    // The microphone bridge's state word for the server information.
    std::function<std::string()> micState;

    HostState& state() const { return state_; }
    const ServerIdentity& identity() const { return identity_; }
    const std::string& hostname() const { return hostname_; }
    PairingManager& pairing() const { return *pairing_; }
    PairingCodeWindow& codeWindow() const { return *codeWindow_; }
    const PortLayout& portLayout() const { return ports_; }

    // Creates and starts the HTTP, then the HTTPS listener. Throws
    // PortOffsetError for an offset that does not fit, and the error of a
    // listener that cannot be created (nothing is started then).
    void start();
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
    std::optional<HTTPResponse> requirePaired(const HTTPRequest& request) const;
    HTTPResponse micAnswer(const HTTPRequest& request) const;

    HostState& state_;
    const ServerIdentity& identity_;
    const std::string hostname_;
    const Options options_;
    const PortLayout ports_;
    std::shared_ptr<PairingCodeWindow> codeWindow_;
    std::shared_ptr<PairingManager> pairing_;
    std::shared_ptr<Guard> guard_;
    std::unique_ptr<HTTPServer> http_;
    std::unique_ptr<HTTPServer> https_;
};

}  // namespace tolvane
