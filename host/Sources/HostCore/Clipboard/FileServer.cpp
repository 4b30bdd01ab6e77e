#include "HostCore/Clipboard/FileServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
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

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Clipboard/FileRequest.h"
#include "HostCore/Core/HostState.h"
#include "HostCore/Core/Log.h"
#include "HostCore/Core/ServerTLS.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "common/Files.h"
#include "common/Ossl.h"
#include "common/Process.h"
#include "common/Thread.h"

namespace tolvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex testFolderLock;
std::optional<fs::path> testFolderValue;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string errorJSON(const std::string& message) { return dump(json{{"error", message}}); }

std::optional<std::int64_t> decimal(std::string_view s, std::int64_t max) {
    if (s.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (max - (c - '0')) / 10) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A JSON number as an integer, fractions truncated, held in int range.
std::optional<int> intOf(const json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return std::nullopt;
    return static_cast<int>(std::clamp(d, -2147483648.0, 2147483647.0));
}

FileServer::Place defaultDownloads() {
    if (auto folder = FileServer::testFolder()) {
        const auto name = folder->filename().string();
        return {*folder, name.empty() ? folder->string() : name};
    }
    return {common::homeFolder() / "Downloads", "Downloads"};
}

std::optional<std::int64_t> defaultFreeSpace(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::string oneDecimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// The accepting socket; the accept thread holds it.
struct Listener {
    int fd = -1;
    int wake = -1;
    std::thread thread;
    ~Listener() {
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
    }
};

}  // namespace

class FileConnection;

struct FileServer::Impl : std::enable_shared_from_this<FileServer::Impl> {
    const std::uint16_t port;
    HostState& state;
    common::Scheduler& scheduler;
    FilePacer& pacer;
    const std::shared_ptr<DropStore> drops;
    const std::string bindAddress;
    common::ossl::SslCtx ctx;
    ListenerWatch watch;

    mutable std::mutex hooksLock;
    SessionLookup session;
    ClipLookup clipFile;
    std::function<Place(platform::Point)> folderAt;
    std::function<std::optional<std::int64_t>(const fs::path&)> freeSpace = defaultFreeSpace;
    std::function<Place()> downloads = defaultDownloads;

    // Guards connections, stopped, listener and the timers.
    mutable std::mutex lock;
    std::map<FileConnection*, std::shared_ptr<FileConnection>> connections;
    bool stopped = false;
    bool started = false;
    std::shared_ptr<Listener> listener;
    common::Timer retryTimer;
    common::Timer expiry;
    std::atomic<std::uint16_t> bound{0};
    std::condition_variable connectionsGone;
    std::atomic<bool> waiting{false};  // a busy port was reported

    Impl(std::uint16_t port, HostState& state, const Options& o, HostProblems& problems)
        : port(port),
          state(state),
          scheduler(o.scheduler ? *o.scheduler : common::systemScheduler()),
          pacer(o.pacer ? *o.pacer : FilePacer::shared()),
          drops(o.drops ? o.drops : std::make_shared<DropStore>()),
          bindAddress(o.bindAddress),
          watch(port, HostError::Transport::tcp, problems) {
        if (o.ownerLookup) watch.setLookup(o.ownerLookup);
    }

    template <class T>
    T hook(T Impl::*member) const {
        std::lock_guard g(hooksLock);
        return this->*member;
    }

    void open();
    void attempt(const std::shared_ptr<Listener>& l);
    void retryLater();
    void failed(const std::shared_ptr<Listener>& l, std::error_code error);
    void accepted(int fd);
    void removeConnection(FileConnection* c);
    static void stopListener(const std::shared_ptr<Listener>& l);
    static void acceptLoop(std::weak_ptr<Impl> weak, std::shared_ptr<Listener> l);
    Reply startDrop(const std::string& owner, common::ByteView body);
};

// ------------------------------------------------------------------ connection

// One accepted connection, served on its own thread one request at a time.
class FileConnection : public std::enable_shared_from_this<FileConnection> {
public:
    FileConnection(std::weak_ptr<FileServer::Impl> server, int fd, common::Scheduler& scheduler, FilePacer& pacer)
        : server_(std::move(server)), fd_(fd), scheduler_(scheduler), pacer_(pacer) {}

    ~FileConnection() {
        timer_.cancel();
        ssl_.reset();
        ::close(fd_);
    }

    void start() {
        armTimer(FileServer::firstHeadTime);
        headTimerArmed_ = true;
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    }

    // Ends the connection's traffic now; its thread finishes it.
    void cancel() {
        {
            std::lock_guard g(waitLock_);
            cancelled_ = true;
        }
        waitCV_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
    }

private:
    using Reply = FileServer::Reply;

    bool isCancelled() {
        std::lock_guard g(waitLock_);
        return cancelled_;
    }

    void armTimer(common::Duration timeout) {
        std::weak_ptr<FileConnection> weak = weak_from_this();
        timer_ = common::Timer::after(scheduler_, timeout, [weak] {
            if (auto self = weak.lock()) self->cancel();
        });
    }

    // Waits for a paced continuation: a timer on the scheduler wakes us.
    void pause(double seconds) {
        if (seconds <= 0) return;
        auto fired = std::make_shared<bool>(false);
        std::weak_ptr<FileConnection> weak = weak_from_this();
        auto t = common::Timer::after(
            scheduler_, std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(seconds)),
            [weak, fired] {
                auto self = weak.lock();
                if (!self) return;
                {
                    std::lock_guard g(self->waitLock_);
                    *fired = true;
                }
                self->waitCV_.notify_all();
            });
        std::unique_lock l(waitLock_);
        waitCV_.wait(l, [&] { return *fired || cancelled_; });
    }

    // Up to 1 MiB appended to the buffer; false when the stream ended.
    bool receive(common::Duration timeout) {
        // The wait for a head may already run: since the connection started,
        // or since the last answer went out.
        if (!std::exchange(headTimerArmed_, false)) armTimer(timeout);
        std::uint8_t chunk[65536];
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
            if (n > 0) {
                buffer_.insert(buffer_.end(), chunk, chunk + n);
                return true;
            }
            const int e = SSL_get_error(ssl_.get(), n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            ERR_clear_error();
            return false;
        }
    }

    bool sendBytes(common::ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ERR_clear_error();
            const int n = SSL_write(ssl_.get(), bytes.data() + done,
                                    static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 30)));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool sendText(const std::string& s) {
        return sendBytes(common::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }

    // Sends a JSON answer; false when the connection is to end.
    bool reply(int status, const std::string& body, bool close) {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(FileServer::reason(status)) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n";
        if (close) out += "Connection: close\r\n";
        out += "\r\n" + body;
        if (!close) waitForNextHead();
        const bool sent = sendText(out);
        if (close || !sent) {
            closeGracefully();
            return false;
        }
        return true;
    }

    // Ends the stream after what was sent; bytes the client still sends
    // are read and dropped briefly so that closing does not reset the answer
    // away.
    void closeGracefully() {
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
        ::shutdown(fd_, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        std::uint8_t scratch[16384];
        std::size_t drained = 0;
        while (drained < FileServer::chunk && !isCancelled()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
        cancel();
    }

    void continueIfAsked(const FileRequest& r) {
        const auto expect = r.header("expect");
        if (!expect) return;
        std::string v = *expect;
        for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v == "100-continue") sendText("HTTP/1.1 100 Continue\r\n\r\n");
    }

    void run() {
        common::setCurrentThreadName("files.connection");
        serve();
        finish();
    }

    void serve() {
        auto server = server_.lock();
        if (!server) return;
        ssl_.reset(SSL_new(server->ctx.get()));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return;
        ERR_clear_error();
        if (SSL_accept(ssl_.get()) != 1) {
            ERR_clear_error();
            return;
        }
        // Ready: the certificate must be paired.
        fingerprint_ = ServerTLS::peerFingerprint(ssl_.get());
        if (!fingerprint_ || !server->state.isPaired(*fingerprint_)) {
            Log::warn("files", "refused a connection: client certificate is not paired");
            return;
        }
        server.reset();
        while (!isCancelled()) {
            auto request = readHead();
            if (!request) return;
            if (!handle(*request)) return;
        }
    }

    std::optional<FileRequest> readHead() {
        static constexpr std::uint8_t blank[] = {'\r', '\n', '\r', '\n'};
        for (;;) {
            const auto at = std::search(buffer_.begin(), buffer_.end(), std::begin(blank), std::end(blank));
            if (at != buffer_.end()) {
                const common::Bytes head(buffer_.begin(), at);
                buffer_.erase(buffer_.begin(), at + 4);
                auto request = FileRequest::parse(head);
                if (!request) reply(400, errorJSON("bad request"), true);
                return request;
            }
            if (buffer_.size() > FileServer::maxHead) {
                reply(400, errorJSON("request head too long"), true);
                return std::nullopt;
            }
            if (!receive(requests_ > 0 ? FileServer::nextHeadTime : FileServer::firstHeadTime)) {
                cancel();
                return std::nullopt;
            }
        }
    }

    // The first n bytes of the buffer (reading more as needed); nothing when
    // the stream ends first.
    std::optional<common::Bytes> readAll(std::size_t n) {
        while (buffer_.size() < n) {
            if (!receive(FileServer::bodyTime)) return std::nullopt;
        }
        common::Bytes body(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        return body;
    }

    // Reads the offset query item: 0 when absent, -1 when not a decimal.
    static std::int64_t offsetOf(const FileRequest& r) {
        const auto it = r.query.find("offset");
        if (it == r.query.end()) return 0;
        return decimal(it->second, INT64_MAX).value_or(-1);
    }

    bool handle(const FileRequest& r) {
        auto server = server_.lock();
        if (!server) {
            cancel();
            return false;
        }
        ++requests_;
        headTimerArmed_ = false;  // body waits arm their own
        const bool keep = r.keepAlive();
        if (!fingerprint_ || !server->state.isPaired(*fingerprint_)) {
            Log::warn("files", "refused " + r.method + " " + r.path + ": client certificate is not paired");
            return reply(401, errorJSON("not paired"), true);
        }
        const std::string& owner = *fingerprint_;
        const auto route = FileServer::route(r.method, r.path);
        using Kind = FileServer::Route::Kind;
        switch (route.kind) {
            case Kind::cancel:
                try {
                    server->drops->cancel(route.id, owner);
                    return reply(200, dump(json{{"cancelled", true}}), !keep);
                } catch (const DropError& e) {
                    return reply(e.status(), e.json(), !keep);
                } catch (const std::exception& e) {
                    return reply(500, errorJSON(e.what()), true);
                }
            case Kind::clip: {
                const auto lookup = server->hook(&FileServer::Impl::clipFile);
                std::optional<ClipFile> item;
                if (lookup) item = lookup(owner, route.seq, route.index);
                if (!item) return reply(404, errorJSON("that clipboard item is gone"), !keep);
                const std::int64_t offset = offsetOf(r);
                if (offset < 0 || offset > item->size) return reply(400, errorJSON("bad offset"), true);
                server.reset();
                return send(*item, offset, keep);
            }
            case Kind::unknown:
                return reply(404, errorJSON("not found"), !keep || r.contentLength > 0);
            case Kind::start: {
                if (r.contentLength > FileServer::maxItemList) {
                    return reply(400, errorJSON("item list too long"), true);
                }
                continueIfAsked(r);
                const auto body = readAll(static_cast<std::size_t>(r.contentLength));
                if (!body) {
                    cancel();
                    return false;
                }
                timer_.cancel();
                const auto answer = server->startDrop(owner, *body);
                return reply(answer.status, answer.json, !keep);
            }
            case Kind::status:
                if (r.contentLength != 0) return reply(400, errorJSON("no body expected"), true);
                try {
                    return reply(200, server->drops->status(route.id, route.index, owner).json(), !keep);
                } catch (const DropError& e) {
                    return reply(e.status(), e.json(), !keep);
                } catch (const std::exception& e) {
                    return reply(500, errorJSON(e.what()), true);
                }
            case Kind::put: {
                const std::int64_t offset = offsetOf(r);
                if (offset < 0) return reply(400, errorJSON("bad offset"), true);
                std::unique_ptr<DropStore::Writer> writer;
                try {
                    writer = server->drops->beginWrite(route.id, route.index, offset, r.contentLength, owner);
                } catch (const DropError& e) {
                    return reply(e.status(), e.json(), true);
                } catch (const std::exception& e) {
                    return reply(500, errorJSON(e.what()), true);
                }
                server.reset();
                continueIfAsked(r);
                bool usable = true;
                const auto result = stream(r.contentLength, *writer, usable);
                if (!usable || isCancelled()) {
                    cancel();
                    return false;
                }
                if (const auto* status = std::get_if<DropStore::Status>(&result)) {
                    return reply(200, status->json(), !keep);
                }
                const auto& e = std::get<DropError>(result);
                return reply(e.status(), e.json(), true);
            }
        }
        return false;
    }

    DropStore::Result stream(std::int64_t remaining, DropStore::Writer& writer, bool& usable) {
        for (;;) {
            if (remaining == 0) {
                usable = true;
                return writer.end();
            }
            if (buffer_.empty()) {
                if (!receive(FileServer::bodyTime) && buffer_.empty()) {
                    usable = false;
                    return writer.end();
                }
                continue;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, buffer_.size()));
            try {
                writer.write(common::ByteView(buffer_.data(), n));
            } catch (const DropError& e) {
                writer.end();
                usable = true;
                return e;
            } catch (const std::exception& e) {
                writer.end();
                usable = true;
                return DropError::failed(e.what());
            }
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
            remaining -= static_cast<std::int64_t>(n);
            pause(pacer_.take(static_cast<std::int64_t>(n)));
        }
    }

    // A clipboard item from `offset`; false when the connection is to end.
    bool send(const ClipFile& item, std::int64_t offset, bool keepAlive) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + item.contentType +
                           "\r\nContent-Length: " + std::to_string(item.size - offset) + "\r\n";
        if (!keepAlive) head += "Connection: close\r\n";
        head += "\r\n";
        if (!sendText(head)) {
            cancel();
            return false;
        }
        std::int64_t position = offset;
        while (position < item.size) {
            armTimer(FileServer::bodyTime);
            const int n = static_cast<int>(std::min<std::int64_t>(item.size - position, FileServer::chunk));
            const auto bytes = item.read ? item.read(position, n) : std::nullopt;
            if (!bytes || bytes->size() < static_cast<std::size_t>(n)) {
                cancel();
                return false;
            }
            position += n;
            if (!sendBytes(common::ByteView(bytes->data(), static_cast<std::size_t>(n))) || isCancelled()) {
                cancel();
                return false;
            }
            pause(pacer_.take(n));
        }
        if (!keepAlive) {
            closeGracefully();
            return false;
        }
        waitForNextHead();
        return true;
    }

    // The next head's wait starts once an answer is out.
    void waitForNextHead() {
        armTimer(FileServer::nextHeadTime);
        headTimerArmed_ = true;
    }

    void finish() {
        if (done_.exchange(true)) return;
        timer_.cancel();
        cancel();
        if (auto server = server_.lock()) server->removeConnection(this);
    }

    std::weak_ptr<FileServer::Impl> server_;
    const int fd_;
    common::Scheduler& scheduler_;
    FilePacer& pacer_;
    common::ossl::Ssl ssl_;
    common::Bytes buffer_;
    std::optional<std::string> fingerprint_;
    common::Timer timer_;
    std::atomic<bool> done_{false};
    int requests_ = 0;
    bool headTimerArmed_ = false;  // the next receive of a head keeps the running wait
    std::mutex waitLock_;
    std::condition_variable waitCV_;
    bool cancelled_ = false;
};

// ------------------------------------------------------------------ listener

void FileServer::Impl::open() {
    auto fresh = std::make_shared<Listener>();
    int family = AF_INET6;
    if (!bindAddress.empty()) {
        in_addr a4{};
        family = ::inet_pton(AF_INET, bindAddress.c_str(), &a4) == 1 ? AF_INET : AF_INET6;
    }
    fresh->fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh->fd < 0 && bindAddress.empty() && errno == EAFNOSUPPORT) {
        family = AF_INET;
        fresh->fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    fresh->wake = fresh->fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fresh->fd < 0 || fresh->wake < 0) {
        const HostError error =
            HostError::listenFailed(port, HostError::Transport::tcp, std::system_category().message(errno));
        watch.failed(error);
        Log::error("files", "file port " + std::to_string(port) + ": " + error.description());
        throw error;
    }
    const int one = 1, zero = 0;
    ::setsockopt(fresh->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fresh->fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    {
        std::lock_guard g(lock);
        if (stopped) return;
        listener = fresh;
    }
    attempt(fresh);
}

void FileServer::Impl::attempt(const std::shared_ptr<Listener>& l) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    sockaddr_storage own{};
    socklen_t ownLen = sizeof own;
    ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&own), &ownLen);
    if (own.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        if (!bindAddress.empty()) ::inet_pton(AF_INET, bindAddress.c_str(), &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        if (!bindAddress.empty()) ::inet_pton(AF_INET6, bindAddress.c_str(), &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    int err = 0;
    if (::bind(l->fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l->fd, 64) != 0) err = errno;
    if (err == EADDRINUSE) {
        // Waiting for the port: report who holds it (once) and try again.
        if (!waiting.exchange(true)) {
            watch.inUse();
            Log::error("files", "file port waiting: " + std::system_category().message(err));
        }
        retryLater();
        return;
    }
    if (err != 0) {
        failed(l, std::error_code(err, std::system_category()));
        return;
    }
    {
        std::lock_guard g(lock);
        if (stopped || listener != l) return;
        sockaddr_storage bound6{};
        socklen_t boundLen = sizeof bound6;
        ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&bound6), &boundLen);
        bound = bound6.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound6)->sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6*>(&bound6)->sin6_port);
        l->thread = std::thread([weak = weak_from_this(), l] { acceptLoop(weak, l); });
    }
    waiting = false;
    Log::info("files", "file port " + std::to_string(bound.load()) + " listening");
    watch.ready();
}

void FileServer::Impl::failed(const std::shared_ptr<Listener>& l, std::error_code error) {
    {
        std::lock_guard g(lock);
        if (stopped || listener != l) return;
    }
    const HostError reported = watch.failed(error);
    Log::error("files", "file port failed: " + reported.description() + " Trying again in 3 s.");
    retryLater();
}

void FileServer::Impl::retryLater() {
    std::lock_guard g(lock);
    if (stopped) return;
    retryTimer = common::Timer::after(scheduler, retryDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<Listener> old;
        {
            std::lock_guard g(self->lock);
            if (self->stopped) return;
            old = std::move(self->listener);
            self->bound = 0;
        }
        stopListener(old);
        try {
            self->open();
        } catch (const std::exception&) {
            self->retryLater();
        }
    });
}

void FileServer::Impl::stopListener(const std::shared_ptr<Listener>& l) {
    if (!l) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(l->wake, &one, sizeof one);
    if (l->thread.joinable()) {
        if (l->thread.get_id() == std::this_thread::get_id()) {
            l->thread.detach();
        } else {
            l->thread.join();
        }
    }
}

void FileServer::Impl::acceptLoop(std::weak_ptr<Impl> weak, std::shared_ptr<Listener> l) {
    common::setCurrentThreadName("files.listener");
    for (;;) {
        pollfd fds[2] = {{l->fd, POLLIN, 0}, {l->wake, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (auto self = weak.lock()) self->failed(l, std::error_code(errno, std::system_category()));
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            if (auto self = weak.lock()) self->failed(l, std::error_code(EIO, std::system_category()));
            return;
        }
        const int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd w{l->wake, POLLIN, 0};
                if (::poll(&w, 1, 100) > 0) return;
                continue;
            }
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK || errno == EOPNOTSUPP) {
                if (auto self = weak.lock()) self->failed(l, std::error_code(errno, std::system_category()));
                return;
            }
            continue;
        }
        auto self = weak.lock();
        if (!self) {
            ::close(fd);
            return;
        }
        self->accepted(fd);
    }
}

void FileServer::Impl::accepted(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A backstop for replies to a client that stops reading.
    const timeval sendTimeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    std::shared_ptr<FileConnection> conn;
    {
        std::lock_guard g(lock);
        if (stopped || connections.size() >= static_cast<std::size_t>(maxConnections)) {
            ::close(fd);
            return;
        }
        conn = std::make_shared<FileConnection>(weak_from_this(), fd, scheduler, pacer);
        connections[conn.get()] = conn;
    }
    conn->start();
}

void FileServer::Impl::removeConnection(FileConnection* c) {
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
    const auto lookup = hook(&Impl::session);
    const auto session = lookup ? lookup(owner) : std::nullopt;
    if (!session) return {409, errorJSON("no session is streaming to this laptop")};
    if (session->isLocked) return {423, errorJSON("the Mac is locked")};
    const json object = json::parse(body.begin(), body.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return {400, errorJSON("the body isn't a JSON object")};

    std::vector<DropItem> items;
    try {
        items = DropList::parseMember(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), "items");
    } catch (const DropError& e) {
        return {e.status(), e.json()};
    } catch (const std::exception& e) {
        return {500, errorJSON(e.what())};
    }

    Place place = hook(&Impl::downloads)();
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
    const auto free = measure ? measure(place.first) : std::nullopt;

    std::string id;
    try {
        id = drops->start(owner, items, place.first, free);
    } catch (const DropError& e) {
        Log::warn("files", "drop refused: " + e.describe());
        return {e.status(), e.json()};
    } catch (const std::exception& e) {
        return {500, errorJSON(e.what())};
    }
    std::size_t files = 0;
    std::int64_t total = 0;
    for (const auto& i : items) {
        if (!i.isDirectory) ++files;
        total += i.size;
    }
    Log::info("files", "drop " + id + " from " + state.name(owner).value_or("a paired laptop") + ": " +
                           std::to_string(files) + " file(s), " + std::to_string(items.size() - files) +
                           " folder(s), " + oneDecimal(static_cast<double>(total) / 1'000'000) + " MB into " +
                           place.first.string());
    return {200, dump(json{{"id", id}, {"folder", place.second}})};
}

// ------------------------------------------------------------------ FileServer

std::uint16_t FileServer::port() { return GameStreamServer::ports().files(); }

std::optional<fs::path> FileServer::testFolder() {
    std::lock_guard g(testFolderLock);
    return testFolderValue;
}

void FileServer::setTestFolder(std::optional<fs::path> folder) {
    std::lock_guard g(testFolderLock);
    testFolderValue = std::move(folder);
}

FileServer::FileServer(const ServerIdentity& identity, HostState& state, Options options) {
    common::ignoreSigpipe();
    HostProblems& problems = options.problems ? *options.problems : HostProblems::shared();
    impl_ = std::make_shared<Impl>(options.port.value_or(port()), state, options, problems);
    impl_->ctx.reset(ServerTLS::makeContext(identity));
}

FileServer::~FileServer() {
    stop();
    // The connections were cancelled; let their threads end before what they
    // use (scheduler, pacer, state) can go.
    std::unique_lock g(impl_->lock);
    impl_->connectionsGone.wait_for(g, std::chrono::seconds(40), [&] { return impl_->connections.empty(); });
}

void FileServer::start() {
    {
        std::lock_guard g(impl_->lock);
        if (impl_->started || impl_->stopped) return;
        impl_->started = true;
    }
    impl_->open();
    std::lock_guard g(impl_->lock);
    if (!impl_->expiry.active() && !impl_->stopped) {
        impl_->expiry = common::Timer::every(impl_->scheduler, expiryInterval, [weak = impl_->weak_from_this()] {
            if (auto self = weak.lock()) self->drops->expire();
        });
    }
}

void FileServer::stop() {
    std::shared_ptr<Listener> l;
    std::vector<std::shared_ptr<FileConnection>> open;
    common::Timer retry, expiry;
    {
        std::lock_guard g(impl_->lock);
        if (impl_->stopped) return;
        impl_->stopped = true;
        l = std::move(impl_->listener);
        retry = std::move(impl_->retryTimer);
        expiry = std::move(impl_->expiry);
        for (auto& [_, c] : impl_->connections) open.push_back(c);
    }
    retry.cancel();
    expiry.cancel();
    Impl::stopListener(l);
    impl_->bound = 0;
    for (auto& c : open) c->cancel();
    impl_->watch.stopped();
}

std::shared_ptr<DropStore> FileServer::drops() const { return impl_->drops; }
std::uint16_t FileServer::boundPort() const { return impl_->bound; }

int FileServer::openConnections() const {
    std::lock_guard g(impl_->lock);
    return static_cast<int>(impl_->connections.size());
}

ListenerWatch& FileServer::watch() { return impl_->watch; }
ListenerWatch::State FileServer::listenerState() const { return impl_->watch.state(); }
std::function<void(const ListenerWatch::State&)> FileServer::onListenerState() const {
    return impl_->watch.onChange();
}
void FileServer::setOnListenerState(std::function<void(const ListenerWatch::State&)> callback) {
    impl_->watch.setOnChange(std::move(callback));
}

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
    impl_->downloads = downloads ? std::move(downloads) : std::function<Place()>(defaultDownloads);
}

FileServer::Reply FileServer::startDrop(const std::string& owner, common::ByteView body) {
    return impl_->startDrop(owner, body);
}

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
    const auto index = [](std::string_view s) -> std::optional<int> {
        const auto v = decimal(s, INT32_MAX);
        if (!v) return std::nullopt;
        return static_cast<int>(*v);
    };
    if (parts.size() >= 2 && parts[0] == "tv" && parts[1] == "drop") {
        if (method == "POST" && parts.size() == 2) {
            r.kind = Route::Kind::start;
        } else if ((method == "PUT" || method == "GET") && parts.size() == 4) {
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
        const auto seq = decimal(parts[2], UINT32_MAX);
        const auto i = index(parts[3]);
        if (seq && i) {
            r.kind = Route::Kind::clip;
            r.seq = static_cast<std::uint32_t>(*seq);
            r.index = *i;
        }
    }
    return r;
}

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
