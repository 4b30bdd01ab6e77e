/*
 * Answers the GameStream requests of clients on a plain and a TLS listener, which share one
 * handler. The handler goes through a guard to route(), which logs the request, notes paired
 * clients as seen and picks the answer. Pairing goes to the pairing manager, while launch, cancel,
 * roaming and microphone links go to the observer's callbacks, which may be unset. Whether a
 * client is paired is decided by its certificate's fingerprint in the host state. The guard
 * outlives the server in the handlers' hands and tells them when it has gone.
 */
#include "HostCore/GameStream/GameStreamServer.h"

#include <shared_mutex>
#include <system_error>

#include "HostCore/Core/CertError.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Core/X509.h"
#include "HostCore/GameStream/NetInfo.h"
#include "HostCore/GameStream/PairingCodeWindow.h"
#include "HostCore/GameStream/PairingManager.h"
#include "HostCore/GameStream/XMLEscape.h"
#include "common/Files.h"
#include "common/Log.h"

namespace tolvane {

namespace {

constexpr const char* kNotPaired =
    "<root status_code=\"401\" status_message=\"The client is not authorized. Certificate verification failed.\"/>";
constexpr const char* kPairingRefused =
    "<root status_code=\"403\" status_message=\"pairing isn't available at the login screen: log in on the Linux "
    "computer first\"/>";
constexpr const char* kAppList =
    "<root status_code=\"200\"><App><IsHdrSupported>0</IsHdrSupported><AppTitle>Desktop</AppTitle><ID>1</ID></App>"
    "</root>";
constexpr const char* kNoStreaming = "<root status_code=\"503\" status_message=\"Streaming is not available\"/>";

std::string client(const HTTPRequest& r) { return r.remoteIP ? *r.remoteIP : "?"; }

// Without a check of its own, the login window counts as installed when its
// service unit exists below the system root.
GameStreamServerObserver withLoginWindowCheck(GameStreamServerObserver observer, const std::filesystem::path& root,
                                              const char* unit) {
    // The path is captured whole and looked up at each call, so a unit installed later is noticed.
    // An error counts as not installed. `unit` must be relative, since joining an absolute path
    // would discard the root.
    if (!observer.loginWindowInstalled) {
        observer.loginWindowInstalled = [file = root / unit] {
            std::error_code ec;
            return std::filesystem::exists(file, ec);
        };
    }
    return observer;
}

}  // namespace

// Lets the listeners' handlers reach the server only while it exists.
struct GameStreamServer::Guard {
    // Handlers hold it shared, so requests can run side by side; the destructor takes it alone and
    // so waits for those inside the server.
    std::shared_mutex mutex;
    GameStreamServer* server = nullptr;
};

const std::vector<std::string>& GameStreamServer::defaultFeatures() {
    static const std::vector<std::string> words = {"paircode", "quality",  "clipboard", "mic",        "wake",
                                                   "cmdkey",   "lockstate", "files",    "richclip",   "displays",
                                                   "micdemand", "hostsettings", "sealedvideo"};
    return words;
}

GameStreamServer::GameStreamServer(HostState& state, const ServerIdentity& identity, std::string hostname,
                                   Observer observer, Options options)
    : features(defaultFeatures()),
      state_(state),
      identity_(identity),
      hostname_(std::move(hostname)),
      observer_(withLoginWindowCheck(std::move(observer), options.systemRoot, loginScreenUnit)),
      options_(std::move(options)),
      ports_{options_.portOffset ? *options_.portOffset : PortLayout::processOffset()},
      guard_(std::make_shared<Guard>()) {
    const common::Clock& clock = options_.clock ? *options_.clock : common::systemClock();
    common::Scheduler& scheduler = options_.scheduler ? *options_.scheduler : common::systemScheduler();
    // The code window comes first because the pairing manager is built with it; both run on the
    // same clock and scheduler, which the options can replace.
    codeWindow_ = std::make_shared<PairingCodeWindow>(clock, scheduler);
    pairing_ = std::make_shared<PairingManager>(identity_, state_, codeWindow_, clock, &scheduler);
    requests_ = std::make_unique<AddressLog>("http", clock);
    refusals_ = std::make_unique<AddressLog>("http", clock);
    // Set last, once the members that route() uses exist.
    guard_->server = this;
}

GameStreamServer::~GameStreamServer() {
    {
        std::unique_lock lock(guard_->mutex);
        guard_->server = nullptr;
    }
    // The listeners go after the lock is released: a handler still waiting for it can then get in,
    // find no server and answer 503.
    http_.reset();
    https_.reset();
}

common::Status GameStreamServer::start() {
    // http_ is set only when both listeners were built, so a second start does nothing, while a
    // failed one can be tried again.
    if (http_) return {};
    if (common::Status fits = ports_.check(); !fits.ok()) return fits;
    const auto handler = [guard = guard_](HTTPRequest request, HTTPServer::Reply reply) {
        // Held until route() returns. Nothing called from there, the observer's callbacks
        // included, may destroy the server, whose destructor would wait for this very lock.
        std::shared_lock lock(guard->mutex);
        if (!guard->server) {
            reply(HTTPResponse::text("gone", 503));
            return;
        }
        guard->server->route(request, reply);
    };
    HTTPServer::Options listener;
    listener.scheduler = options_.scheduler;
    listener.problems = options_.problems;
    listener.advertiser = options_.advertiser;
    listener.ownerLookup = options_.ownerLookup;
    // A paired client's connections keep their places however many
    // strangers knock.
    listener.isPaired = [guard = guard_](common::ByteView der) {
        std::shared_lock lock(guard->mutex);
        // With the server gone, nobody counts as paired.
        return guard->server && guard->server->state_.isPaired(X509::fingerprint(der));
    };

    const std::uint16_t httpPort = ports_.http();
    const std::uint16_t httpsPort = ports_.https();
    // A listener's socket or TLS context that cannot be made ends the start
    // here, before either listener is kept.
    std::uint16_t building = httpPort;
    std::unique_ptr<HTTPServer> plain;
    std::unique_ptr<HTTPServer> secure;
    try {
        plain = std::make_unique<HTTPServer>(httpPort, nullptr, "http:" + std::to_string(httpPort),
                                             ports_.offset == 0 ? std::optional<std::string>(hostname_) : std::nullopt,
                                             handler, listener);
        // Both listeners are built in one try block; this tells the error message which port was
        // being opened when it failed.
        building = httpsPort;
        secure = std::make_unique<HTTPServer>(httpsPort, &identity_, "https:" + std::to_string(httpsPort), std::nullopt,
                                              handler, listener);
    } catch (const std::system_error& e) {
        return common::Status::fromErrno("couldn't listen on TCP port " + std::to_string(building), e.code().value());
    } catch (const CertError& e) {
        return common::Status::failed(e.description());
    }
    http_ = std::move(plain);
    https_ = std::move(secure);
    http_->start();
    https_->start();
    return {};
}

std::optional<HTTPResponse> GameStreamServer::requirePaired(const HTTPRequest& request) {
    // An empty result means the request may go on. It also promises the caller that the request
    // carries a certificate.
    if (request.peerCertDER && state_.isPaired(X509::fingerprint(*request.peerCertDER))) return std::nullopt;
    refusals_->warn(client(request), "rejected " + loggedPath(request.path) + ": client certificate is not paired");
    return HTTPResponse::xml(kNotPaired, 401);
}

// The checks run from open to closed: /serverinfo, /pair and /unpair are answered on either
// listener to anyone, the rest needs TLS, then a known path, then a paired certificate. Every
// branch that answers returns at once, so that no request gets two answers.
void GameStreamServer::route(const HTTPRequest& request, const HTTPServer::Reply& reply) {
    const std::string& path = request.path;
    const bool paired = request.peerCertDER && state_.isPaired(X509::fingerprint(*request.peerCertDER));
    // These three paths get no request line; an unpaired client's /applist over TLS still shows up
    // through the refusal that requirePaired() logs.
    if (path != "/serverinfo" && path != "/applist" && path != "/appasset") {
        const std::string line = std::string(request.isTLS ? "https" : "http") + " " + request.method + " " +
                                 loggedPath(path) + " from " + client(request);
        // A paired client's requests are all logged; a stranger's a few at a time.
        if (paired) {
            Log::info("http", line);
        } else {
            requests_->info(client(request), line);
        }
    }
    // Done before the path is looked at, so a paired client counts as seen even when its request
    // ends in a 404.
    if (paired && request.remoteIP) {
        pairing_->pairedClientSeen(*request.remoteIP);
        if (observer_.pairedClientSeen) observer_.pairedClientSeen(*request.remoteIP);
    }
    if (path == "/serverinfo") return reply(serverInfo(request));
    if (path == "/pair") {
        if (!pairingAllowed) return reply(HTTPResponse::xml(kPairingRefused));
        // The reply itself is handed over, so the pairing manager gives the answer.
        return pairing_->handle(request.query, request.remoteIP, reply, request.peerCertDER);
    }
    if (path == "/unpair") {
        // Nothing is unpaired; a client that gives up while its PIN is
        // awaited says so this way, and the PIN dialog closes.
        if (const auto id = request.query.find("uniqueid"); id != request.query.end()) {
            pairing_->withdraw(id->second, request.remoteIP);
        }
        return reply(HTTPResponse::xml("<root status_code=\"200\"/>"));
    }
    // A plain-HTTP /launch ends here with a 404 and never reaches the pairing check.
    if (!request.isTLS) return reply(HTTPResponse::text("not found", 404));

    const bool pairedOnly = path == "/applist" || path == "/appasset" || path == "/launch" || path == "/resume" ||
                            path == "/vesperdun/mic" || path == "/tv/roamwise" || path == "/cancel";
    // Unknown paths are turned away before the certificate is checked: over TLS an unpaired client
    // gets 404 for "/other" but 401 for "/launch". A new paired-only path must be added to the
    // list above to be reached at all.
    if (!pairedOnly) return reply(HTTPResponse::text("not found", 404));
    if (auto refusal = requirePaired(request)) return reply(*refusal);

    if (path == "/applist") return reply(HTTPResponse::xml(kAppList));
    if (path == "/appasset") return reply(HTTPResponse{404, "text/plain", {}});
    if (path == "/launch" || path == "/resume") {
        if (!observer_.launch) return reply(HTTPResponse::xml(kNoStreaming));
        return reply(observer_.launch(request));
    }
    if (path == "/vesperdun/mic") return reply(micAnswer(request));
    if (path == "/tv/roamwise") {
        if (!observer_.roamwise) return reply(HTTPResponse::text("not found", 404));
        // Dereferencing the certificate relies on requirePaired() above having let the request
        // through.
        const std::string fingerprint = X509::fingerprint(*request.peerCertDER);
        std::optional<std::string> name = state_.name(fingerprint);
        // The name in the host state wins. The client's own "devicename" counts only when there is
        // none and it is not empty; otherwise the callback gets no name.
        if (!name) {
            if (const auto it = request.query.find("devicename"); it != request.query.end() && !it->second.empty()) {
                name = it->second;
            }
        }
        return reply(observer_.roamwise(request.query, fingerprint, name));
    }
    // "/cancel"
    if (observer_.cancel) observer_.cancel();
    // The answer is the same whether or not a cancel callback is set.
    reply(HTTPResponse::xml("<root status_code=\"200\"><cancel>1</cancel></root>"));
}

HTTPResponse GameStreamServer::micAnswer(const HTTPRequest& request) const {
    std::vector<std::string> links;
    if (observer_.micLinks) {
        try {
            // The callback may throw; its message then becomes the status text of a 503 answer.
            // With no callback set, the answer is a 200 without any links.
            links = observer_.micLinks();
        } catch (const std::exception& e) {
            return HTTPResponse::xml("<root status_code=\"503\" status_message=\"" + xmlEscape(e.what()) + "\"/>");
        }
    }
    Log::info("mic", "sent a mic pairing link to " + client(request));
    std::string body = "<root status_code=\"200\">";
    // Links are escaped because a bare "&" between query parameters would make the XML malformed.
    for (const auto& link : links) body += "<micuri>" + xmlEscape(link) + "</micuri>";
    body += "</root>";
    return HTTPResponse::xml(body);
}

std::optional<std::string> GameStreamServer::primaryAddressLabel(const platform::NetworkInterfaces& network) {
    return NetInfo::primaryAddressLabel(network);
}

}  // namespace tolvane
