#include "HostCore/GameStream/HTTPServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "HostCore/Core/CertError.h"
#include "HostCore/Core/ListenSocket.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Core/ServerTLS.h"
#include "HostCore/GameStream/Flag.h"
#include "HostCore/GameStream/HTTPParser.h"
#include "Platform/ServiceAdvertiser.h"
#include "common/Log.h"
#include "common/Ossl.h"
#include "common/Process.h"
#include "common/Required.h"
#include "common/TaskRunner.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {

// How long a finished connection waits for the client to close its side, so
// that closing with unread bytes does not reset the answer away.
constexpr auto kLinger = std::chrono::milliseconds(1000);
// Connections the kernel queues before the accept thread takes them: room
// for a crowd that reconnects at once, so that a client's connect is not
// dropped while the gate turns the crowd away.
constexpr int kBacklog = 1024;
// A client that stops reading cannot hold a thread longer than this.
constexpr int kSendTimeoutSeconds = 10;

// Names the calling pool thread for as long as it serves one connection.
class ThreadNameScope {
public:
    explicit ThreadNameScope(const std::string& name) : old_(common::currentThreadName()) {
        common::setCurrentThreadName(name);
    }
    ~ThreadNameScope() { common::setCurrentThreadName(old_); }

private:
    std::string old_;
};

std::optional<std::string> endpointText(int fd, bool local) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int r = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return std::nullopt;
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return std::nullopt;
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return std::nullopt;
    }
    return HTTPParser::addressText(host);
}

std::string sslErrorText(int sslError) {
    std::string text = common::ossl::errorText();
    if (!text.empty()) return text;
    if (sslError == SSL_ERROR_SYSCALL) {
        if (errno != 0) return std::system_category().message(errno);
        return "the peer closed the connection during the TLS handshake";
    }
    return "TLS error " + std::to_string(sslError);
}

}  // namespace

// One listening socket, taking connections on an I/O loop of its own; the
// server replaces it on re-creation. Its fields are the server's sequence's.
struct Listener : ListenSocket {
    bool waiting = false;  // reported as busy already
    std::optional<platform::ServiceAdvertiser::Id> advertisement;
};

struct Connection;

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
    const std::uint16_t port;
    const std::string name;
    const std::optional<std::string> bonjourName;
    const Handler handler;
    const bool isTLS;
    common::Scheduler& scheduler;
    HostProblems& problems;
    const std::shared_ptr<platform::ServiceAdvertiser> advertiser;
    const common::Duration readTimeout;
    const std::string bindAddress;
    const std::function<bool(common::ByteView)> isPaired;
    common::ossl::SslCtx ctx;
    ListenerWatch watch;
    ConnectionGate gate;
    RateLimitedWarning connectionFailures;

    std::atomic<int> openConnections{0};
    std::atomic<std::uint64_t> made{0};  // connections made for admitted sockets
    std::atomic<std::uint16_t> bound{0};

    // Start, stop, binding, the listener's failures and retries, and the
    // connections' read timeouts run here; the fields below are touched
    // nowhere else.
    common::Sequence sequence;
    bool started = false;
    bool stopped = false;
    std::shared_ptr<Listener> listener;
    common::Timer retryTimer;
    common::SequenceChecker onSequence{common::SequenceChecker::detached};

    Impl(std::uint16_t port, std::string name, std::optional<std::string> bonjourName, Handler handler, bool tls,
         const Options& options)
        : port(port),
          name(std::move(name)),
          bonjourName(std::move(bonjourName)),
          handler(std::move(handler)),
          isTLS(tls),
          scheduler(options.scheduler ? *options.scheduler : common::systemScheduler()),
          problems(common::required(options.problems, "HTTPServer's problems registry")),
          advertiser(options.advertiser),
          readTimeout(options.readTimeout),
          bindAddress(options.bindAddress),
          isPaired(options.isPaired),
          watch(port, HostError::Transport::tcp, problems),
          gate(limits(options), scheduler, this->name, "http"),
          connectionFailures("http", scheduler.clock()),
          sequence("http." + this->name, common::globalPool(), scheduler) {
        if (options.ownerLookup) watch.setLookup(options.ownerLookup);
    }

    static ConnectionLimits limits(const Options& options) {
        ConnectionLimits l;
        l.total = maxConnections;
        l.perAddress = options.maxConnectionsPerAddress;
        l.opening = options.openingTimeout;
        return l;
    }

    // Nothing else holds the server any more, so nothing else can reach the
    // listener either.
    ~Impl() {
        retryTimer.cancel();
        cancel(listener);
    }

    void makeContext(const ServerIdentity& identity) { ctx.reset(ServerTLS::makeContext(identity)); }

    // A new socket for the port; throws std::system_error.
    std::shared_ptr<Listener> makeListener() {
        auto fresh = std::make_shared<Listener>();
        fresh->open(bindAddress);
        return fresh;
    }

    void start() {
        TOLVANE_CHECK_SEQUENCE(onSequence);
        if (started || stopped) return;
        started = true;
        attempt(listener);
    }

    void stop() {
        TOLVANE_CHECK_SEQUENCE(onSequence);
        stopped = true;
        retryTimer.cancel();
        cancel(listener);
        listener.reset();
        bound = 0;
        watch.stopped();
    }

    // Binds `l` and serves it, or reports why it cannot.
    void attempt(std::shared_ptr<Listener> l) {
        TOLVANE_CHECK_SEQUENCE(onSequence);
        if (stopped || listener != l) return;
        const int err = l->bindAndListen(port, bindAddress, kBacklog);
        if (err == 0) {
            if (const auto error = acceptFor(weak_from_this(), l, "http." + name)) {
                // Made again like a failed listener.
                listenerFailed(l, error);
                cancel(l);
                listener.reset();
                return;
            }
            bound = l->localPort();
            l->waiting = false;
            if (bonjourName && advertiser) {
                l->advertisement = advertiser->advertise({*bonjourName, serviceType, bound.load()});
            }
            Log::info("http", name + " listening");
            watch.ready();
            return;
        }
        if (err == EADDRINUSE) {
            if (!l->waiting) {
                l->waiting = true;
                watch.inUse();
                Log::error("http", name + " waiting: " + std::system_category().message(err));
            }
            retryTimer = sequence.postDelayed(
                busyRetryDelay, common::bindWeak(weak_from_this(), [l](Impl* self) { self->attempt(l); }));
            return;
        }
        listenerFailed(l, std::error_code(err, std::system_category()));
    }

    // The accept thread: `l` can serve no more.
    void failed(const std::shared_ptr<Listener>& l, std::error_code error) {
        sequence.post(common::bindWeak(weak_from_this(), [l, error](Impl* self) { self->listenerFailed(l, error); }));
    }

    void listenerFailed(const std::shared_ptr<Listener>& l, std::error_code error) {
        TOLVANE_CHECK_SEQUENCE(onSequence);
        if (stopped || listener != l) return;
        const HostError reported = watch.failed(error);
        Log::error("http", name + " failed: " + reported.description() + " Trying again in 3 s.");
        scheduleRecreate();
    }

    void scheduleRecreate() {
        if (stopped) return;
        retryTimer = sequence.postDelayed(retryDelay, common::bindWeak(weak_from_this(), &Impl::recreate));
    }

    void recreate() {
        TOLVANE_CHECK_SEQUENCE(onSequence);
        if (stopped) return;
        cancel(listener);
        listener.reset();
        try {
            listener = makeListener();
        } catch (const std::system_error& e) {
            const HostError reported = watch.failed(e.code());
            Log::error("http", name + " could not listen again: " + reported.description());
            scheduleRecreate();
            return;
        } catch (const std::exception& e) {
            const HostError reported =
                watch.failed(HostError::listenFailed(port, HostError::Transport::tcp, e.what()));
            Log::error("http", name + " could not listen again: " + reported.description());
            scheduleRecreate();
            return;
        }
        attempt(listener);
    }

    void cancel(const std::shared_ptr<Listener>& l) {
        if (!l) return;
        l->stop();
        if (l->advertisement && advertiser) advertiser->stop(*l->advertisement);
        l->advertisement.reset();
    }

    void accepted(int fd);

    void release() { --openConnections; }
};

// One accepted connection: read one request, answer it, close.
struct Connection : std::enable_shared_from_this<Connection> {
    const std::shared_ptr<HTTPServer::Impl> server;
    const int fd;
    common::ossl::Ssl ssl;
    Flag reading{true};
    common::Timer timeout;
    std::mutex mutex;  // guards closed and cancelled
    bool closed = false;
    bool cancelled = false;
    std::atomic<bool> replied{false};
    std::atomic<std::thread::id> runner{};
    std::unique_ptr<ConnectionGate::Slot> slot;  // guarded by mutex once running

    Connection(std::shared_ptr<HTTPServer::Impl> server, int fd) : server(std::move(server)), fd(fd) {}

    // Tells the gate how far the client got.
    void mark(void (ConnectionGate::Slot::*stage)()) {
        std::lock_guard lock(mutex);
        if (slot) (slot.get()->*stage)();
    }
    // The same for a step that may drop a connection (this one too), which
    // happens once the lock is let go.
    void advance(std::function<void()> (ConnectionGate::Slot::*stage)()) {
        std::function<void()> drop;
        {
            std::lock_guard lock(mutex);
            if (slot) drop = (slot.get()->*stage)();
        }
        if (drop) drop();
    }

    ~Connection() { close(); }

    bool wasCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }

    // Ends the connection's traffic now; the descriptor is closed later by
    // whoever is using it.
    void cancel() {
        std::lock_guard lock(mutex);
        if (closed) return;
        cancelled = true;
        ::shutdown(fd, SHUT_RDWR);
    }

    // The first call closes the descriptor and, after it, counts the
    // connection out.
    void close() {
        std::unique_ptr<ConnectionGate::Slot> place;
        bool first = false;
        {
            std::lock_guard lock(mutex);
            first = !std::exchange(closed, true);
            if (first) ::close(fd);
            place = std::move(slot);
        }
        // The read timer goes before the count drops: whoever waits for the
        // last connection to close may then drop the scheduler.
        timeout.cancel();
        place.reset();
        if (first) server->release();
    }

    // >0 bytes read, 0 end of input, <0 error.
    long receive(std::uint8_t* buffer, std::size_t size) {
        if (ssl) {
            ERR_clear_error();
            const int n = SSL_read(ssl.get(), buffer, static_cast<int>(size));
            if (n > 0) return n;
            const int e = SSL_get_error(ssl.get(), n);
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
                return 0;
            }
            return -1;
        }
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    // The DER bytes of the client's certificate, on a TLS connection.
    std::optional<common::Bytes> peerCertificate() const {
        ::X509* peer = SSL_get0_peer_certificate(ssl.get());
        if (!peer) return std::nullopt;
        const int len = i2d_X509(peer, nullptr);
        if (len <= 0) return std::nullopt;
        common::Bytes der(static_cast<std::size_t>(len));
        unsigned char* p = der.data();
        i2d_X509(peer, &p);
        return der;
    }

    void run() {
        runner = std::this_thread::get_id();
        ThreadNameScope name("http." + server->name);
        if (server->isTLS) {
            ssl.reset(SSL_new(server->ctx.get()));
            if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
                Log::warn("http", server->name + " connection failed: " + common::ossl::errorText());
                close();
                runner = std::thread::id();
                return;
            }
            ERR_clear_error();
            errno = 0;
            const int r = SSL_accept(ssl.get());
            if (r != 1) {
                const int e = SSL_get_error(ssl.get(), r);
                if (!wasCancelled()) server->connectionFailures.warn(server->name + " connection failed: " + sslErrorText(e));
                ssl.reset();
                close();
                runner = std::thread::id();
                return;
            }
            // A paired client is known before it counts as opened, so that
            // it keeps its place.
            if (server->isPaired) {
                const auto der = peerCertificate();
                if (der && server->isPaired(*der)) advance(&ConnectionGate::Slot::paired);
            }
            advance(&ConnectionGate::Slot::opened);
        }
        common::Bytes buffer;
        std::vector<std::uint8_t> chunk(HTTPParser::maxReceive);
        for (;;) {
            const long n = receive(chunk.data(), chunk.size());
            if (n > 0) {
                if (buffer.empty()) advance(&ConnectionGate::Slot::opened);
                buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
            }
            const HTTPParser::Result parsed = HTTPParser::parse(buffer);
            if (parsed.kind == HTTPParser::Result::Kind::incomplete) {
                if (n <= 0) {
                    close();
                    break;
                }
                continue;
            }
            reading.set(false);
            timeout.cancel();
            mark(&ConnectionGate::Slot::busy);
            if (parsed.kind == HTTPParser::Result::Kind::bad) {
                replied = true;
                send(HTTPResponse::text("bad request", 400));
                break;
            }
            HTTPRequest request;
            request.method = parsed.method;
            auto target = HTTPParser::splitTarget(parsed.target);
            request.path = std::move(target.path);
            request.query = std::move(target.query);
            request.body.assign(buffer.begin() + static_cast<std::ptrdiff_t>(parsed.bodyStart),
                                buffer.begin() + static_cast<std::ptrdiff_t>(parsed.bodyStart + parsed.bodyLength));
            request.isTLS = server->isTLS;
            request.localIP = endpointText(fd, true);
            request.remoteIP = endpointText(fd, false);
            if (ssl) request.peerCertDER = peerCertificate();
            buffer.clear();
            buffer.shrink_to_fit();
            try {
                server->handler(std::move(request), makeReply());
            } catch (const std::exception& e) {
                // The reply went with the handler; the connection closes
                // without an answer once it is gone.
                Log::error("http", server->name + " handler failed: " + e.what());
            }
            break;
        }
        runner = std::thread::id();
    }

    HTTPServer::Reply makeReply() {
        return [conn = shared_from_this()](HTTPResponse response) {
            if (conn->replied.exchange(true)) return;
            if (conn->runner.load() == std::this_thread::get_id()) {
                conn->send(response);
                return;
            }
            // Never do network I/O on the caller's thread (it may be the
            // main thread, answering for a PIN dialog).
            common::globalPool().async([conn, response = std::move(response)] { conn->send(response); });
        };
    }

    bool writeAll(const common::Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (ssl) {
                ERR_clear_error();
                const int n = SSL_write(ssl.get(), bytes.data() + done, static_cast<int>(bytes.size() - done));
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            } else {
                const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
        }
        return true;
    }

    void send(const HTTPResponse& response) {
        if (!wasCancelled() && writeAll(HTTPParser::serialize(response))) {
            if (ssl) SSL_shutdown(ssl.get());
            ::shutdown(fd, SHUT_WR);
            // A stranger's place may go to a newcomer from now on.
            mark(&ConnectionGate::Slot::answered);
            // Let the client see the end of the answer before closing: read
            // and drop what it still sends until it closes, briefly.
            drainUntilClosed(fd, kLinger, HTTPParser::maxReceive);
        }
        close();
    }
};

void HTTPServer::Impl::accepted(int fd) {
    // Admission first: a connection that finds no place costs no connection
    // of its own.
    LateDrop drop;
    auto slot = gate.admit(peerAddressOf(fd), drop.drop());
    if (!slot) {
        // Every place is held by a connection with a whole request.
        if (!isTLS) {
            const auto busy = HTTPParser::serialize(HTTPResponse::text("busy", 503));
            [[maybe_unused]] auto n = ::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
        }
        closeAccepted(fd);
        return;
    }
    auto conn = std::make_shared<Connection>(shared_from_this(), fd);
    conn->slot = std::move(slot);
    ++made;
    drop.attach(common::bindWeak(std::weak_ptr<Connection>(conn), &Connection::cancel));
    ++openConnections;
    const timeval sendTimeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    conn->timeout =
        sequence.postDelayed(readTimeout, common::bindWeak(std::weak_ptr<Connection>(conn), [](Connection* c) {
                                 if (c->reading.get()) c->cancel();
                             }));
    common::globalPool().async([conn] { conn->run(); });
}

HTTPServer::HTTPServer(std::uint16_t port, const ServerIdentity* identity, std::string name,
                       std::optional<std::string> bonjourName, Handler handler, Options options) {
    common::ignoreSigpipe();
    impl_ = std::make_shared<Impl>(port, std::move(name), std::move(bonjourName), std::move(handler),
                                   identity != nullptr, options);
    if (identity) impl_->makeContext(*identity);
    impl_->listener = impl_->makeListener();
}

HTTPServer::~HTTPServer() { stop(); }

// Both wait for the server's sequence, so that the first attempt has
// been made when start() returns and nothing of the listener is left when
// stop() does.
void HTTPServer::start() {
    impl_->sequence.post(common::bindWeak(std::weak_ptr<Impl>(impl_), &Impl::start));
    common::waitForPosted(impl_->sequence);
}

void HTTPServer::stop() {
    impl_->sequence.post(common::bindWeak(std::weak_ptr<Impl>(impl_), &Impl::stop));
    common::waitForPosted(impl_->sequence);
}

std::uint16_t HTTPServer::port() const { return impl_->port; }
std::uint16_t HTTPServer::boundPort() const { return impl_->bound; }
const std::string& HTTPServer::name() const { return impl_->name; }
bool HTTPServer::isTLS() const { return impl_->isTLS; }

std::uint64_t HTTPServer::connectionsMade() const { return impl_->made; }

int HTTPServer::openConnections() const {
    return impl_->openConnections;
}

ListenerWatch& HTTPServer::watch() { return impl_->watch; }
ListenerWatch::State HTTPServer::listenerState() const { return impl_->watch.state(); }

}  // namespace tolvane
