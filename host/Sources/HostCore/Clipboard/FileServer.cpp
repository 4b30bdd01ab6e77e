/*
 * Runs the file server's TCP listener, admits and registers its connections, routes requests and
 * starts drops. Impl holds the state and is the owner that connections call back into through a
 * weak reference. The listener is opened, retried and closed on one sequence, the connections are
 * guarded by lock, and the replaceable hooks by hooksLock. accepted() asks the gate, registers a
 * connection and starts it, and finished() removes it. stop() closes the listener before it
 * cancels the connections, and the destructor then waits for them to go.
 */
#include "HostCore/Clipboard/FileServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "HostCore/Clipboard/FileConnection.h"
#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Core/AddressLog.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/ListenSocket.h"
#include "HostCore/Core/PortLayout.h"
#include "HostCore/Core/ServerTLS.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/Ossl.h"
#include "common/Process.h"
#include "common/Required.h"
#include "common/Strings.h"
#include "common/TaskRunner.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Guards the test folder, which is one value for the whole process and not one per server.
std::mutex testFolderLock;
std::optional<fs::path> testFolderValue;

// The replace handler puts U+FFFD in place of bytes that aren't UTF-8, which a file name may hold;
// with the default handler dump() would throw.
std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string fileErrorJSON(const std::string& message) { return dumpJSON(json{{"error", message}}); }

// A JSON number as an integer, fractions truncated, held in int range.
std::optional<int> intOf(const json& v) {
    if (!v.is_number()) return std::nullopt;
    // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3.
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return std::nullopt;
    // Clamped before the cast, since converting a double outside int's range is undefined. 1e12
    // becomes 2147483647.
    return static_cast<int>(std::clamp(d, -2147483648.0, 2147483647.0));
}

// A fresh account may lack its desktop or downloads folder: a drop into one
// of them makes it (private to the user) rather than failing. A file
// manager's folder is taken as it is.
FileServer::Place madeWhenMissing(FileServer::Place place, platform::Finder& finder) {
    if (place.url == finder.desktopFolder() || place.url == finder.downloadsFolder()) {
        std::error_code ec;
        // create_directory() answers true only when it made the folder, so one that was already
        // there keeps its permissions. An error stays in ec, and the place is returned all the
        // same.
        if (fs::create_directory(place.url, ec)) fs::permissions(place.url, fs::perms::owner_all, ec);
    }
    return place;
}

std::function<FileServer::Place(platform::Point)> folderAtOf(std::shared_ptr<platform::Finder> finder) {
    // Without a finder the result is an empty function, which startDrop() tests for before
    // calling. Otherwise the function shares ownership of the finder and so keeps it alive.
    if (!finder) return nullptr;
    return [finder = std::move(finder)](platform::Point point) {
        return madeWhenMissing(DropTarget::folder(*finder, point), *finder);
    };
}

std::function<FileServer::Place()> downloadsOf(std::shared_ptr<platform::Finder> finder) {
    if (!finder) return nullptr;
    // The folder is looked up at every call, not when the function is made.
    return [finder = std::move(finder)] {
        return madeWhenMissing(DropTarget::url(*finder, DropTarget::Place::downloads()), *finder);
    };
}

std::optional<std::int64_t> defaultFreeSpace(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize, so space reserved
    // for root is left out. Both are widened before multiplying: 1,000,000 blocks of 4096 bytes
    // are already 4,096,000,000 bytes.
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::string oneDecimalText(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// The accepting socket; its I/O loop takes the connections.
using Listener = ListenSocket;

}  // namespace

// Must be created through a shared_ptr, as the FileServer constructor does: weak_from_this() would
// otherwise give an empty reference to the connections and to the tasks posted with it.
struct FileServer::Impl final : FileConnection::Owner, std::enable_shared_from_this<FileServer::Impl> {
    const std::uint16_t port;
    HostState& state;
    common::Scheduler& scheduler;
    FilePacer& pacer;
    const std::shared_ptr<DropStore> drops;
    const std::string bindAddress;
    common::ossl::SslCtx ctx;
    ListenerWatch watch;
    ConnectionGate gate;
    // Strangers turned away: a few lines a minute per address group.
    AddressLog refusals;

    // Guards the replaceable functions below. finderDownloads is const and needs no lock.
    mutable std::mutex hooksLock;
    SessionLookup session;
    ClipLookup clipFile;
    const std::function<Place()> finderDownloads;  // none without a finder
    std::function<Place(platform::Point)> folderAt;
    std::function<std::optional<std::int64_t>(const fs::path&)> freeSpace = defaultFreeSpace;
    // Starts as a copy of finderDownloads, which must therefore stay declared above it.
    std::function<Place()> downloads;

    // Guards connections, started and stopped, which the accept thread and
    // the connections' threads reach.
    mutable std::mutex lock;
    // The key is the pointer that finished() hands back; the value holds a reference to the
    // connection until then.
    std::map<FileConnection*, std::shared_ptr<FileConnection>> connections;
    bool stopped = false;
    bool started = false;
    // Notified by finished() and awaited by the destructor, together with lock.
    std::condition_variable connectionsGone;
    // 0 before the first listener is up, from the start of each retry, and after close().
    std::atomic<std::uint16_t> bound{0};
    std::atomic<std::uint64_t> made{0};  // connections made for admitted sockets

    // The listener's upkeep: opening, the retry and the drops' expiry. What
    // follows is touched on it only.
    common::Sequence sequence;
    // The current listener, or null. Steps that were given a listener compare it with this one to
    // notice that it has been replaced.
    std::shared_ptr<Listener> listener;
    common::Timer retryTimer;
    common::Timer expiry;
    bool waiting = false;  // a busy port was reported
    bool closed = false;   // stop() has closed the listener for good
    common::SequenceChecker onSequence{common::SequenceChecker::detached};

    Impl(std::uint16_t port, HostState& state, const Options& o, HostProblems& problems)
        : port(port),
          state(state),
          scheduler(o.scheduler ? *o.scheduler : common::systemScheduler()),
          pacer(common::required(o.pacer, "FileServer's file pacer")),
          drops(o.drops ? o.drops : std::make_shared<DropStore>()),
          bindAddress(o.bindAddress),
          watch(port, HostError::Transport::tcp, problems),
          gate(limits(), scheduler, "files", "files"),
          refusals("files", scheduler.clock()),
          finderDownloads(downloadsOf(o.finder)),
          folderAt(folderAtOf(o.finder)),
          downloads(finderDownloads),
          sequence("files", common::globalPool(), scheduler) {
        if (o.ownerLookup) watch.setLookup(o.ownerLookup);
    }

    static ConnectionLimits limits() {
        ConnectionLimits l;
        l.total = maxConnections;
        l.perAddress = maxConnectionsPerAddress;
        l.opening = handshakeTime;
        return l;
    }

    template <class T>
    T hook(T Impl::*member) const {
        // The hook is copied under the lock and called by the caller without it, so a slow hook
        // doesn't hold up the setters, and a setter can replace a hook while an earlier copy is
        // still running.
        std::lock_guard g(hooksLock);
        return this->*member;
    }

    // On the sequence.
    common::Status open();
    void attempt(const std::shared_ptr<Listener>& l);
    void retryLater();
    void retry();
    void close();
    void listenerFailed(const std::shared_ptr<Listener>& l, std::error_code error);
    // From the accept thread: `l` can serve no more.
    void failed(const std::shared_ptr<Listener>& l, std::error_code error);
    void accepted(int fd);
    // FileConnection::Owner
    bool isPaired(const std::string& fingerprint) const override { return state.isPaired(fingerprint); }
    DropStore& dropStore() override { return *drops; }
    std::optional<ClipFile> clipItem(const std::string& fingerprint, std::uint32_t seq, int index) override {
        const auto lookup = hook(&Impl::clipFile);
        return lookup ? lookup(fingerprint, seq, index) : std::nullopt;
    }
    void finished(FileConnection* c) override;
    void refused(const std::string& address, const std::string& line) override { refusals.warn(address, line); }
    static void stopListener(const std::shared_ptr<Listener>& l);
    Reply startDrop(const std::string& owner, common::ByteView body) override;
};

// ------------------------------------------------------------------ listener

common::Status FileServer::Impl::open() {
    TOLVANE_CHECK_SEQUENCE(onSequence);
    auto fresh = std::make_shared<Listener>();
    // An error here goes back to the caller: start() returns it, and retry() plans another try. A
    // busy port is not such an error, as attempt() deals with it and open() still answers success.
    try {
        fresh->open(bindAddress);
    } catch (const std::system_error& e) {
        const HostError error = HostError::listenFailed(port, HostError::Transport::tcp, e.code().message());
        watch.failed(error);
        Log::error("files", "file port " + std::to_string(port) + ": " + error.description());
        return error.asStatus();
    }
    // start() posts its task after letting go of lock, so close() may have run on the sequence
    // before it. The fresh listener is then dropped instead of being opened for good.
    if (closed) return {};
    // Set before attempt(), because listenerFailed() ignores a listener that isn't the current
    // one.
    listener = fresh;
    attempt(fresh);
    return {};
}

void FileServer::Impl::attempt(const std::shared_ptr<Listener>& l) {
    TOLVANE_CHECK_SEQUENCE(onSequence);
    const int err = l->bindAndListen(port, bindAddress, 1024);  // room for a crowd the gate turns away
    if (err == EADDRINUSE) {
        // Waiting for the port: report who holds it (once) and try again.
        if (!std::exchange(waiting, true)) {
            // waiting is cleared once a listener is up, so a port that is lost later and then
            // found busy is reported again.
            watch.inUse();
            Log::error("files", "file port waiting: " + std::system_category().message(err));
        }
        // The retry stops this listener and opens a new one rather than binding the same socket
        // again.
        retryLater();
        return;
    }
    if (err != 0) {
        listenerFailed(l, std::error_code(err, std::system_category()));
        return;
    }
    if (closed || listener != l) return;
    if (const auto error = acceptFor(weak_from_this(), l, "files.listener")) {
        // Made again like a failed listener.
        listenerFailed(l, error);
        // Has to follow listenerFailed(), which would do nothing if this listener were no longer
        // the current one.
        stopListener(std::exchange(listener, nullptr));
        return;
    }
    // Read back from the socket, since binding port 0 lets the system choose the number.
    bound = l->localPort();
    waiting = false;
    Log::info("files", "file port " + std::to_string(bound.load()) + " listening");
    watch.ready();
}

void FileServer::Impl::failed(const std::shared_ptr<Listener>& l, std::error_code error) {
    // Moves to the sequence, where listener and closed may be read. The task holds the listener,
    // so its address can't be taken by a newer one before the two are compared.
    sequence.post(common::bindWeak(weak_from_this(), [l, error](Impl* self) { self->listenerFailed(l, error); }));
}

void FileServer::Impl::listenerFailed(const std::shared_ptr<Listener>& l, std::error_code error) {
    TOLVANE_CHECK_SEQUENCE(onSequence);
    // A failure of a listener that was already replaced or closed is out of date. Acting on it
    // would plan a retry that tears down its working successor.
    if (closed || listener != l) return;
    const HostError reported = watch.failed(error);
    Log::error("files", "file port failed: " + reported.description() + " Trying again in 3 s.");
    retryLater();
}

void FileServer::Impl::retryLater() {
    if (closed) return;
    // Kept in a member so that close() can cancel it.
    retryTimer = sequence.postDelayed(retryDelay, common::bindWeak(weak_from_this(), &Impl::retry));
}

void FileServer::Impl::retry() {
    TOLVANE_CHECK_SEQUENCE(onSequence);
    if (closed) return;
    // The old listener is stopped before open() binds the same port again.
    stopListener(std::exchange(listener, nullptr));
    bound = 0;
    // For a busy port open() answers success and attempt() has already planned the next try, so
    // this covers just a listener that couldn't be made.
    if (!open().ok()) retryLater();
}

void FileServer::Impl::close() {
    TOLVANE_CHECK_SEQUENCE(onSequence);
    // Never cleared again: tasks that reach the sequence later, such as a failure from the accept
    // thread, see it and do nothing.
    closed = true;
    retryTimer.cancel();
    expiry.cancel();
    stopListener(std::exchange(listener, nullptr));
    bound = 0;
}

void FileServer::Impl::stopListener(const std::shared_ptr<Listener>& l) {
    if (l) l->stop();
}

void FileServer::Impl::accepted(int fd) {
    // Admission first: a connection that finds no place (every place holds
    // a connection with requests) costs no connection of its own.
    LateDrop drop;
    // The gate needs a way to end the connection before there is one. It gets drop's function now,
    // and attach() below ties that to cancel() once the connection is made.
    auto slot = gate.admit(peerAddressOf(fd), drop.drop());
    if (!slot) {
        closeAccepted(fd);
        return;
    }
    // Small writes go out at once instead of waiting until earlier data is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A backstop for replies to a client that stops reading.
    const timeval sendTimeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    std::shared_ptr<FileConnection> conn;
    {
        // The check and the insertion share one lock. Otherwise stop() could copy the list between
        // them, and this connection would miss its cancel().
        std::lock_guard g(lock);
        if (stopped) {
            // Until make() takes the socket over, closing it is up to this function.
            closeAccepted(fd);
            return;
        }
        conn = FileConnection::make(fd, ctx.get(), weak_from_this(), scheduler, pacer);
        connections[conn.get()] = conn;
    }
    ++made;
    drop.attach(common::bindWeak(std::weak_ptr<FileConnection>(conn), &FileConnection::cancel));
    // Started last, when the connection is in the map and the gate can reach it, so that
    // finished(), stop() and the gate can act on it however early they come.
    conn->start(std::move(slot));
}

void FileServer::Impl::finished(FileConnection* c) {
    // Takes the reference out of the map, so that a connection whose last reference this is gets
    // destroyed after lock is released.
    std::shared_ptr<FileConnection> gone;
    {
        std::lock_guard g(lock);
        if (auto it = connections.find(c); it != connections.end()) {
            gone = std::move(it->second);
            connections.erase(it);
        }
    }
    gone.reset();
    connectionsGone.notify_all();
}

// ------------------------------------------------------------------ drops

FileServer::Reply FileServer::Impl::startDrop(const std::string& owner, common::ByteView body) {
    // The session is judged before the body is read: without one the answer is 409, and on a
    // locked computer 423, whatever the body holds.
    const auto lookup = hook(&Impl::session);
    const auto session = lookup ? lookup(owner) : std::nullopt;
    if (!session) return {409, fileErrorJSON("no session is streaming to this laptop")};
    if (session->isLocked) return {423, fileErrorJSON("the Linux computer is locked")};
    // Parsed without exceptions, so malformed text comes back as a discarded value and is answered
    // with 400.
    const json object = json::parse(body.begin(), body.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return {400, fileErrorJSON("the body isn't a JSON object")};

    // The item list is read from the body's own text, and its errors carry their own status and
    // JSON. The object parsed above serves just for the pointer fields further down.
    auto listed =
        DropList::parseMember(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), "items");
    if (!listed.ok()) {
        const auto e = DropError::of(listed.status());
        return {e.status(), e.json()};
    }
    const std::vector<DropItem> items = std::move(listed).value();

    const auto downloads = hook(&Impl::downloads);
    if (!downloads) return {500, fileErrorJSON("no folder here receives drops")};
    // The downloads folder is the default. It gives way only when all four numbers are present,
    // both reference sizes are above 0, movePointer() yields a point and a folderAt hook is set.
    Place place = downloads();
    const auto number = [&](const char* key) -> std::optional<int> {
        const auto it = object.find(key);
        return it == object.end() ? std::nullopt : intOf(*it);
    };
    const auto x = number("x"), y = number("y"), w = number("refWidth"), h = number("refHeight");
    if (x && y && w && h && *w > 0 && *h > 0 && session->movePointer) {
        if (const auto point = session->movePointer(*x, *y, *w, *h)) {
            if (const auto folderAt = hook(&Impl::folderAt)) place = folderAt(*point);
        }
    }
    const auto measure = hook(&Impl::freeSpace);
    // Measured for the folder finally chosen, so it has to come after that choice. No value means
    // that the free space isn't known.
    const auto free = measure ? measure(place.url) : std::nullopt;

    std::string id;
    try {
        // The result is either the new drop's id or a DropError, which becomes the reply with its
        // own status.
        auto started = drops->start(owner, items, place.url, free);
        if (const auto* e = std::get_if<DropError>(&started)) {
            Log::warn("files", "drop refused: " + e->describe());
            return {e->status(), e->json()};
        }
        id = std::move(std::get<std::string>(started));
    } catch (const std::exception& e) {
        // Turned into a reply, so that a failing start ends this request and not the connection's
        // thread.
        return {500, fileErrorJSON(e.what())};
    }
    std::size_t files = 0;
    std::int64_t total = 0;
    // Directories count as folders but their sizes are added as well. Three items with one
    // directory are logged as 2 files and 1 folder, and a total of 1,500,000 bytes as 1.5 MB.
    for (const auto& i : items) {
        if (!i.isDirectory) ++files;
        total += i.size;
    }
    Log::info("files", "drop " + id + " from " + state.name(owner).value_or("a paired laptop") + ": " +
                           std::to_string(files) + " file(s), " + std::to_string(items.size() - files) +
                           " folder(s), " + oneDecimalText(static_cast<double>(total) / 1'000'000) + " MB into " +
                           place.url.string());
    // The client is told the folder's name, while the full path goes to the log alone.
    return {200, dumpJSON(json{{"id", id}, {"folder", place.name}})};
}

// ------------------------------------------------------------------ FileServer

std::uint16_t FileServer::port() { return PortLayout::process().files(); }

std::optional<fs::path> FileServer::testFolder() {
    std::lock_guard g(testFolderLock);
    return testFolderValue;
}

void FileServer::setTestFolder(std::optional<fs::path> folder) {
    std::lock_guard g(testFolderLock);
    testFolderValue = std::move(folder);
}

FileServer::FileServer(const ServerIdentity& identity, HostState& state, Options options) {
    // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process.
    common::ignoreSigpipe();
    HostProblems& problems = common::required(options.problems, "FileServer's problems registry");
    impl_ = std::make_shared<Impl>(options.port.value_or(port()), state, options, problems);
    // Set before start() can bring in the first connection, which is made with this context.
    impl_->ctx.reset(ServerTLS::makeContext(identity));
}

FileServer::~FileServer() {
    stop();
    // The connections were cancelled; let their threads end before what they
    // use (scheduler, pacer, state) can go.
    std::unique_lock g(impl_->lock);
    // finished() empties the map one connection at a time. The wait is bounded, so a connection
    // that doesn't end delays the destructor by 40 s at most.
    impl_->connectionsGone.wait_for(g, std::chrono::seconds(40), [&] { return impl_->connections.empty(); });
}

common::Status FileServer::start() {
    {
        std::lock_guard g(impl_->lock);
        // A second start(), or one after stop(), does nothing and answers success.
        if (impl_->started || impl_->stopped) return {};
        impl_->started = true;
    }
    // Opened on the sequence; a listener that cannot be made answers here.
    common::Status opened;
    // The task may hold a reference to a local and a plain pointer to Impl because waitForPosted()
    // keeps this call here until the task has run.
    impl_->sequence.post([impl = impl_.get(), &opened] {
        opened = impl->open();
        // If close() came first, it has already cancelled expiry, and a timer made now would be
        // left running.
        if (!opened.ok() || impl->closed) return;
        impl->expiry = impl->sequence.postRepeating(
            expiryInterval, common::bindWeak(impl->weak_from_this(), [](Impl* self) { self->drops->expire(); }));
    });
    common::waitForPosted(impl_->sequence);
    return opened;
}

void FileServer::stop() {
    std::vector<std::shared_ptr<FileConnection>> open;
    {
        std::lock_guard g(impl_->lock);
        // Later calls return at once, which lets the destructor call stop() again after an
        // explicit one.
        if (impl_->stopped) return;
        impl_->stopped = true;
        for (auto& [_, c] : impl_->connections) open.push_back(c);
    }
    // Closed once the listener's upkeep has let go of it: no retry opens
    // another.
    impl_->sequence.post([impl = impl_.get()] { impl->close(); });
    common::waitForPosted(impl_->sequence);
    // Cancelled without holding lock, which finished() takes on the connections' threads. The
    // copies in open keep the connections alive meanwhile.
    for (auto& c : open) c->cancel();
    impl_->watch.stopped();
}

std::shared_ptr<DropStore> FileServer::drops() const { return impl_->drops; }
std::uint16_t FileServer::boundPort() const { return impl_->bound; }

int FileServer::openConnections() const {
    std::lock_guard g(impl_->lock);
    return static_cast<int>(impl_->connections.size());
}

// Asks the gate rather than the map. A socket holds its place there before its connection is
// registered, so the two counts can differ for a moment.
int FileServer::admittedConnections() const { return impl_->gate.open(); }
std::uint64_t FileServer::connectionsMade() const { return impl_->made; }

ListenerWatch& FileServer::watch() { return impl_->watch; }
ListenerWatch::State FileServer::listenerState() const { return impl_->watch.state(); }

// A request that has already copied the old function finishes with it; the next lookup gets the
// new one.
void FileServer::setSession(SessionLookup lookup) {
    std::lock_guard g(impl_->hooksLock);
    impl_->session = std::move(lookup);
}
void FileServer::setClipFile(ClipLookup lookup) {
    std::lock_guard g(impl_->hooksLock);
    impl_->clipFile = std::move(lookup);
}
void FileServer::setFolderAt(std::function<Place(platform::Point)> folderAt) {
    std::lock_guard g(impl_->hooksLock);
    impl_->folderAt = std::move(folderAt);
}
void FileServer::setFreeSpace(std::function<std::optional<std::int64_t>(const fs::path&)> freeSpace) {
    std::lock_guard g(impl_->hooksLock);
    impl_->freeSpace = std::move(freeSpace);
}
void FileServer::setDownloads(std::function<Place()> downloads) {
    std::lock_guard g(impl_->hooksLock);
    // An empty function brings back the finder's folder. Without a finder that is empty too, and
    // startDrop() answers 500.
    impl_->downloads = downloads ? std::move(downloads) : impl_->finderDownloads;
}

FileServer::Reply FileServer::startDrop(const std::string& owner, common::ByteView body) {
    return impl_->startDrop(owner, body);
}

bool FileServer::serveForTesting(int fd, const std::string& fingerprint, common::TaskRunner& timers,
                                 std::function<void(std::optional<common::Duration>)> passTime) {
    auto conn = FileConnection::makePlainForTesting(fd, fingerprint, impl_, timers, impl_->pacer,
                                                    std::move(passTime));
    {
        std::lock_guard g(impl_->lock);
        if (impl_->stopped) return true;
        // Registered like an accepted connection, so that stop() and finished() treat it alike,
        // though it takes no place at the gate.
        impl_->connections[conn.get()] = conn;
    }
    return conn->serveHereForTesting();
}

// Splits the path at the slashes and drops empty pieces, so "//tv//drop/" gives "tv" and "drop".
// What matches no branch returns the route as constructed, which is the unknown one.
FileServer::Route FileServer::route(std::string_view method, std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) parts.push_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    Route r;
    // An index is any decimal integer, signs included; one that can't name an
    // item (negative or too big) routes as -1, for the store's "no such drop
    // or file".
    const auto index = [](std::string_view s) -> std::optional<int> {
        const auto v = common::parseInteger(s);
        if (!v) return std::nullopt;
        return *v < 0 || *v > INT32_MAX ? -1 : static_cast<int>(*v);
    };
    if (parts.size() >= 2 && parts[0] == "tv" && parts[1] == "drop") {
        if (method == "POST" && parts.size() == 2) {
            r.kind = Route::Kind::start;
        } else if ((method == "PUT" || method == "GET") && parts.size() == 4) {
            // The fields are filled in only once the index has parsed. For "/tv/drop/abc/x" the
            // route stays unknown and carries no id.
            if (const auto i = index(parts[3])) {
                r.kind = method == "PUT" ? Route::Kind::put : Route::Kind::status;
                r.id = std::string(parts[2]);
                r.index = *i;
            }
        } else if (method == "DELETE" && parts.size() == 3) {
            r.kind = Route::Kind::cancel;
            r.id = std::string(parts[2]);
        }
    } else if (method == "GET" && parts.size() == 4 && parts[0] == "tv" && parts[1] == "clip") {
        // Bounded to 32 bits here, so the cast below loses nothing.
        const auto seq = common::parseInteger(parts[2], 0, UINT32_MAX);
        const auto i = index(parts[3]);
        if (seq && i) {
            r.kind = Route::Kind::clip;
            r.seq = static_cast<std::uint32_t>(*seq);
            r.index = *i;
        }
    }
    return r;
}

// The views point at string literals and stay valid for the life of the program.
std::string_view FileServer::reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 423: return "Locked";
        case 500: return "Internal Server Error";
        case 507: return "Insufficient Storage";
        default: return "Error";
    }
}

}  // namespace tolvane
