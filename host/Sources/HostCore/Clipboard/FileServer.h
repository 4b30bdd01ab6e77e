#pragma once
// The file server: HTTP/1.1 over TLS on TCP 48112 plus the port offset, for
// paired laptops only. Files dropped on the streamed picture (and laptop files
// pasted into a folder of the host) are announced and uploaded here into the process's
// one DropStore; Mac clipboard items offered to the laptop are downloaded here.
//
//   POST   /tv/drop                  item list (JSON, at most 8 MiB) -> {"folder", "id"}
//   PUT    /tv/drop/<id>/<index>     the file from ?offset= to its end -> Status JSON
//   GET    /tv/drop/<id>/<index>     -> Status JSON
//   DELETE /tv/drop/<id>             -> {"cancelled": true}
//   GET    /tv/clip/<seq>/<index>    ?offset= -> the item's bytes
//
// The TLS handshake requires a client certificate (any passes it); the
// certificate's fingerprint must be paired when the connection is ready and
// again at every request. At most 16 connections at once and 8 from one
// address; when full, the oldest connection without a first request makes
// room for a newcomer. Each is served on its own thread ("files.connection"),
// one request at a time, kept alive between requests, closed when idle (3 s
// for the TLS handshake, 10 s before the first request, 60 s between
// requests, 20 s on any wait for body bytes or a download chunk).
// Upload and download steps are paced by FilePacer.
//
// The listener keeps itself alive: its state goes to a ListenerWatch (the
// port's problem in HostProblems), a failed or busy listener is made again
// every 3 s, and every 30 s the store forgets idle drops. The listener's
// upkeep (opening, that retry and the expiry, timers of it on the injected
// scheduler) runs on the server's "files" sequence; the accept loop on the
// "files.listener" thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "HostCore/Clipboard/DropStore.h"
#include "HostCore/Clipboard/DropTarget.h"
#include "HostCore/Clipboard/FileSession.h"
#include "HostCore/Core/ListenerWatch.h"
#include "Platform/Geometry.h"
#include "common/Bytes.h"
#include "common/Scheduler.h"
#include "common/Status.h"

namespace common {
class TaskRunner;
}

namespace tolvane {

class FilePacer;
class HostProblems;
class HostState;
class ServerIdentity;

struct FileServerOptions {
    // The port to listen on; none: FileServer::port(). 0 picks a free one.
    std::optional<std::uint16_t> port;
    common::Scheduler* scheduler = nullptr;  // default: the system scheduler
    HostProblems* problems = nullptr;        // required: where a busy port is reported
    FilePacer* pacer = nullptr;              // required: the engine's pacing of transfers
    // The store; default: a new one.
    std::shared_ptr<DropStore> drops;
    // The local address (numeric); empty: every address, IPv6 and IPv4.
    std::string bindAddress;
    // Replaces the lookup of the process that holds a busy port.
    ListenerWatch::Lookup ownerLookup;
    // Where drops land: the folder under a point by DropTarget's rules, and
    // the person's downloads folder for a drop without a position; the
    // desktop and downloads folders are made (private) when missing. None:
    // only the folders set below.
    std::shared_ptr<platform::Finder> finder;
};

class FileServer {
public:
    static constexpr int maxConnections = 16;
    static constexpr int maxConnectionsPerAddress = 8;
    static constexpr common::Duration handshakeTime = std::chrono::seconds(3);
    static constexpr std::int64_t maxItemList = 8 * 1024 * 1024;
    static constexpr std::size_t maxHead = 16384;
    static constexpr std::size_t chunk = 1024 * 1024;
    static constexpr common::Duration retryDelay = std::chrono::seconds(3);
    static constexpr common::Duration expiryInterval = std::chrono::seconds(30);
    static constexpr common::Duration firstHeadTime = std::chrono::seconds(10);
    static constexpr common::Duration nextHeadTime = std::chrono::seconds(60);
    static constexpr common::Duration bodyTime = std::chrono::seconds(20);

    using Options = FileServerOptions;
    // A destination folder and the short name shown for it.
    using Place = DropTarget::Folder;
    using SessionLookup = std::function<std::optional<FileSession>(const std::string& fingerprint)>;
    using ClipLookup =
        std::function<std::optional<ClipFile>(const std::string& fingerprint, std::uint32_t seq, int index)>;

    struct Route {
        enum class Kind { start, put, status, cancel, clip, unknown };
        Kind kind = Kind::unknown;
        std::string id;
        int index = 0;
        std::uint32_t seq = 0;
        bool operator==(const Route&) const = default;
    };

    // An answer: the status and its compact JSON body.
    struct Reply {
        int status = 200;
        std::string json;
    };

    // 48112 plus the port offset.
    static std::uint16_t port();
    // When set (test runs), a session's pointer is not moved for a drop (the
    // point is still answered).
    static std::optional<std::filesystem::path> testFolder();
    static void setTestFolder(std::optional<std::filesystem::path> folder);

    // Builds the store, the watch and the TLS settings. Does not listen yet.
    // Throws CertError when the identity cannot be used.
    FileServer(const ServerIdentity& identity, HostState& state, Options options = {});
    // Stops the server.
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // Opens the listener; HostError::listenFailed's status when it cannot be
    // made (a port in use is waited for, not a failure; a listener whose
    // accept loop cannot start gives its port back, is reported in the watch
    // and made again, like one that fails later). Once.
    common::Status start();
    // Closes the listener and every connection, stops the timers. Final.
    void stop();

    std::shared_ptr<DropStore> drops() const;
    // The port actually listened on; 0 while not listening.
    std::uint16_t boundPort() const;
    int openConnections() const;
    // Connections admitted and not yet finished, by the listener's count.
    int admittedConnections() const;
    // Connections made since the start, each with its thread and its TLS
    // object: one for each connection admitted, none for one refused.
    std::uint64_t connectionsMade() const;
    ListenerWatch& watch();
    ListenerWatch::State listenerState() const;

    // The running session of a client; installed by the engine.
    void setSession(SessionLookup lookup);
    // A host clipboard item of a client's session; installed by the engine.
    void setClipFile(ClipLookup lookup);
    // The folder under a screen point, in place of the finder's (empty: the
    // downloads folder). Called on the connection's thread for a drop with a
    // position; may block while it asks the file manager.
    void setFolderAt(std::function<Place(platform::Point)> folderAt);
    // Free bytes for a folder; default: its volume's space available to the user.
    void setFreeSpace(std::function<std::optional<std::int64_t>(const std::filesystem::path&)> freeSpace);
    // Where drops without a position go, in place of the finder's downloads
    // folder (empty: that folder again). Without either a drop is refused.
    void setDownloads(std::function<Place()> downloads);

    // The POST handler: starts a drop from a JSON body for `owner`.
    Reply startDrop(const std::string& owner, common::ByteView body);
    static Route route(std::string_view method, std::string_view path);
    // The HTTP reason phrase of a status ("Error" for those not listed).
    static std::string_view reason(int status);

    // For fuzzing: serves one connection over the plain stream socket `fd`
    // (no TLS; the client presents `fingerprint`) on the calling thread until
    // it ends, as a connection of this server, its timers on `timers`;
    // FileConnection's makePlainForTesting says how time passes. False when
    // the connection still waited for bytes after its idle limits had passed.
    bool serveForTesting(int fd, const std::string& fingerprint, common::TaskRunner& timers,
                         std::function<void(std::optional<common::Duration>)> passTime);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane
