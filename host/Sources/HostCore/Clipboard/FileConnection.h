#pragma once
// One TLS connection of the file server, served on its own thread
// ("files.connection") one request at a time: the pairing gate when the
// handshake is done and again at every request, request heads (at most
// 16384 bytes), the routes of FileServer, upload bodies streamed into the
// drop store and clipboard items sent in chunks of at most 1 MiB, both paced
// by FilePacer, JSON answers, keep-alive, and idle timers (10 s to the first
// head, 60 s between requests, 20 s for every body wait) that run, like the
// pacing waits, on a sequence of the connection's own, on the scheduler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HostCore/Clipboard/DropStore.h"
#include "HostCore/Clipboard/FileServer.h"
#include "HostCore/Clipboard/FileSession.h"
#include "HostCore/Core/ListenSocket.h"
#include "common/Bytes.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

struct ssl_ctx_st;

namespace tolvane {

class FilePacer;

class FileConnection {
public:
    // What a connection uses of its server; called on the connection's thread.
    class Owner {
    public:
        virtual ~Owner();
        virtual bool isPaired(const std::string& fingerprint) const = 0;
        virtual DropStore& dropStore() = 0;
        virtual std::optional<ClipFile> clipItem(const std::string& fingerprint, std::uint32_t seq, int index) = 0;
        virtual FileServer::Reply startDrop(const std::string& owner, common::ByteView body) = 0;
        // The connection has ended; the owner forgets it.
        virtual void finished(FileConnection* connection) = 0;
        // A client at `address` whose certificate is not paired was turned
        // away.
        virtual void refused(const std::string& address, const std::string& line) = 0;
    };

    // A connection for an accepted socket (which it closes at its end).
    // `ctx` must stay valid while the owner exists.
    static std::shared_ptr<FileConnection> make(int fd, ssl_ctx_st* ctx, std::weak_ptr<Owner> owner,
                                                common::Scheduler& scheduler, FilePacer& pacer);
    // For fuzzing: a connection over a plain stream socket (no TLS) whose
    // client presents `fingerprint`, served on the caller's thread by
    // serveHereForTesting(), its timers (the idle waits, the pacing pauses)
    // run on `timers`. Whenever the connection would wait, for a pacing
    // pause or for bytes that have not come, it calls `passTime` with how
    // long (none: long enough for every idle limit) and lets the timers that
    // fire meanwhile run before it looks again.
    static std::shared_ptr<FileConnection> makePlainForTesting(
        int fd, std::string fingerprint, std::weak_ptr<Owner> owner, common::TaskRunner& timers, FilePacer& pacer,
        std::function<void(std::optional<common::Duration>)> passTime);
    virtual ~FileConnection() = default;
    // Arms the 10 s timer and starts serving on the connection's thread;
    // `slot` is the connection's place at its listener, told how far the
    // client got and freed when the connection ends.
    virtual void start(std::unique_ptr<ConnectionGate::Slot> slot) = 0;
    // Ends the connection's traffic now, from any thread; its thread then
    // finishes it.
    virtual void cancel() = 0;
    // A connection made by makePlainForTesting: serves it here until it ends.
    // False when it was still waiting for bytes after its idle limits had
    // passed.
    virtual bool serveHereForTesting() = 0;
};

}  // namespace tolvane
