/*
 * Serves RTSP over TCP with one request and one answer per connection, all on a single loop
 * thread. The listener accepts a connection and gives it an id; its bytes are gathered until the
 * parser finds a whole request, the handler's answer is formatted and written, and the connection
 * is closed. Timers bound the wait for a request and bring the listener back after errors. Tasks
 * hold the shared state weakly and look connections up by id, so a late one finds nothing and does
 * no harm. Construction binds the port, and start() begins accepting.
 */
#include "HostCore/Streaming/RTSPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include "HostCore/Core/AddressLog.h"
#include "HostCore/Core/ListenSocket.h"
#include "HostCore/Core/ServerTLS.h"
#include "HostCore/GameStream/HTTPRequest.h"
#include "common/IPAddress.h"
#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/Strings.h"
#include "common/TaskRunner.h"
#include "common/Thread.h"

namespace tolvane {

namespace {

constexpr const char* kRTSPServerCategory = "rtsp";

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
    return s;
}

// ISO Latin-1 bytes as UTF-8 text.
std::string latin1ToUtf8(common::ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Bytes from 0x80 up become two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. This is
    // why twice the input size is enough to reserve.
    for (std::uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// Decimal integer with an optional sign, nothing else.
std::optional<long long> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tests before multiplying, so v never overflows. With v at 922337203685477580, a next
        // digit 7 just fits and 8 is refused. The magnitude is built as a positive number, so the
        // lowest 64-bit value is refused too.
        if (v > (std::numeric_limits<long long>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

// Whether the bytes hold the end of a head ("\n\n" or "\n\r\n", which
// "\r\n\r\n" holds too) that ends at or after `from`.
bool headMayEnd(const common::Bytes& bytes, std::size_t from) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Steps back two bytes because an ending may be split between chunks: with "\n\r" already held
    // and "\n" just arrived, the match starts before `from`.
    const std::size_t start = from > 2 ? from - 2 : 0;
    for (std::size_t at = text.find('\n', start); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] == '\n') return true;
        if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return true;
    }
    return false;
}

}  // namespace

// The parser stores header names in lower case, hence the lower-case lookup. A request without the
// header is answered with number 0.
std::string RTSPRequest::cseq() const {
    auto it = headers.find("cseq");
    return it == headers.end() ? "0" : it->second;
}

// Returns nothing while the request is unfinished or has no usable request line. `final` says that
// no more bytes will come: a body that is too short is then accepted as it is, but a missing end
// of head still gives nothing.
std::optional<RTSPRequest> RTSPServer::parse(common::ByteView bytes, bool final) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Bytes that are not valid UTF-8 are read as Latin-1, so the request's strings are UTF-8
    // either way.
    const std::string text = common::isValidUtf8(raw) ? std::string(raw) : latin1ToUtf8(bytes);

    std::size_t end = text.find("\r\n\r\n");
    std::size_t separator = 4;
    if (end == std::string::npos) {
        end = text.find("\n\n");
        separator = 2;
    }
    if (end == std::string::npos) {
        end = text.find("\n\r\n");
        separator = 3;
    }
    if (end == std::string::npos) return std::nullopt;
    const std::string_view head = std::string_view(text).substr(0, end);
    // The body is everything after the head, and is not cut to Content-Length.
    std::string body = text.substr(end + separator);

    std::vector<std::string_view> lines;
    for (std::string_view line : common::splitLines(head)) {
        line = trimSpacesAndTabs(line);
        if (!line.empty()) lines.push_back(line);
    }
    if (lines.empty()) return std::nullopt;

    std::vector<std::string> pieces = common::split(lines.front(), ' ', false);
    // A method and a target are required; whatever follows them on the line is not looked at.
    if (pieces.size() < 2) return std::nullopt;

    RTSPRequest request;
    request.method = std::move(pieces[0]);
    request.target = std::move(pieces[1]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        // A header that appears twice keeps its last value.
        request.headers[common::toLowerAscii(lines[i].substr(0, colon))] =
            std::string(trimSpacesAndTabs(lines[i].substr(colon + 1)));
    }

    long long expected = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        // A length that is no number counts as 0, so the request does not wait for a body.
        expected = decimal(it->second).value_or(0);
    }
    if (static_cast<long long>(body.size()) < expected && !final) return std::nullopt;
    // An ANNOUNCE also waits until its body holds an "a=", which covers a client that sends no
    // Content-Length and whose body arrives after the head.
    if (request.method == "ANNOUNCE" && body.find("a=") == std::string::npos && !final) return std::nullopt;
    request.body = std::move(body);
    return request;
}

std::string RTSPServer::format(const RTSPRequest& request, const RTSPAnswer& answer) {
    std::string out = "RTSP/1.0 " + answer.status + "\r\n";
    out += "CSeq: " + request.cseq() + "\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    // The length is in bytes, and is left out for an empty body.
    if (!answer.body.empty()) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    out += "\r\n";
    out += answer.body;
    return out;
}

std::optional<std::string> RTSPServer::describe(const void* storage) {
    std::string text = common::socketAddressText(storage);
    if (text.empty()) return std::nullopt;
    return text;
}

// ---------------------------------------------------------------------------

struct RTSPServer::Core : std::enable_shared_from_this<Core> {
    // One accepted connection, owned by the `conns` map. `answered` splits its life in two: before
    // it events read into `buf`, after it they write `out` from `written` on.
    struct Conn {
        int fd = -1;
        common::Bytes buf;
        bool answered = false;
        // The bytes read hold a line feed followed by an empty line: the
        // head may be whole.
        bool headSeen = false;
        std::string out;  // the answer still to write
        std::size_t written = 0;
        std::optional<std::string> remoteIP;
        common::Timer deadline;
        std::unique_ptr<ConnectionGate::Slot> slot;
        common::IoLoop::Watch watch;
    };

    // A task of the loop that calls `f(core)` while the server exists.
    template <class F>
    auto onLoop(F f) {
        // Not usable in the constructor, where weak_from_this() is still empty. That is why
        // watches and timers are set up later.
        return common::bindWeak(weak_from_this(), std::move(f));
    }

    Core(Handler h, common::Scheduler& s)
        : handler(std::move(h)),
          runner(std::make_unique<common::IoLoop>("rtsp", s)),
          gate({maxConnections, maxConnectionsPerAddress, requestDeadline * 2}, s),
          pauses(kRTSPServerCategory, s.clock()),
          strangers(kRTSPServerCategory, s.clock()) {}

    // Closes the sockets that are still open. The server's destructor has by then ended the loop
    // and released the watches, so nothing polls these descriptors.
    ~Core() {
        for (auto& [id, conn] : conns) ::close(conn->fd);
        if (listenFd >= 0) ::close(listenFd);
    }

    // Creates a listening socket on `port`; -1 with errno set on failure.
    static int makeListener(std::uint16_t port) {
        // One IPv6 socket with IPV6_V6ONLY off also takes IPv4 clients, whose addresses then
        // appear in the mapped form ::ffff:a.b.c.d.
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int yes = 1;
        const int no = 0;
        if (fd >= 0) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_any;
            addr.sin6_port = htons(port);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0) return fd;
            // Kept aside because close() may overwrite errno, which the caller reads.
            const int error = errno;
            ::close(fd);
            // These two errors mean that IPv6 is not usable here and lead on to the IPv4 attempt.
            // Others, such as a port already in use, are reported at once.
            if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL) {
                errno = error;
                return -1;
            }
        } else if (errno != EAFNOSUPPORT) {
            return -1;
        }
        // No IPv6 on this machine: IPv4 alone.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0) return fd;
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }

    // Gives the real port when the caller asked for port 0 and the system chose one. Returns 0 if
    // the socket cannot be queried.
    static std::uint16_t boundPort(int fd) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
        if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }

    // Polls the listener while it exists and accepting is on.
    void updateListenWatch() {
        // Both conditions matter: a pause may end while the listener is closed and awaiting its
        // retry, and must not switch polling on then.
        listenWatch.setEvents(listenFd >= 0 && accepting ? POLLIN : 0);
    }

    void watchListener() {
        listenWatch = runner->watch(listenFd, 0, onLoop([](Core* core, short) { core->acceptAll(); }));
        updateListenWatch();
    }

    void ready(std::uint64_t id) {
        TOLVANE_CHECK_SEQUENCE(onLoop_);
        auto it = conns.find(id);
        if (it == conns.end()) return;
        if (it->second->answered) {
            writeSome(id);
        } else {
            readSome(id);
        }
    }

    // Takes connections until accept reports that none is waiting or fails. The errors fall into
    // three groups: skip this round, pause for lack of resources, or give up the listener and open
    // a new one.
    void acceptAll() {
        TOLVANE_CHECK_SEQUENCE(onLoop_);
        for (;;) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                switch (error) {
                    case EAGAIN:
                    case EINTR:
                    case ECONNABORTED:
                    case EPROTO:
                    case ENETDOWN:
                    case ENOPROTOOPT:
                    case EHOSTDOWN:
                    case ENONET:
                    case EHOSTUNREACH:
                    case EOPNOTSUPP:
                    case ENETUNREACH:
                    case EPERM:
                        // Nothing is wrong with the listener itself. Linux reports network errors
                        // pending on the new connection through accept, so the listener stays and
                        // the next event tries again.
                        return;
                    case EMFILE:
                    case ENFILE:
                    case ENOBUFS:
                    case ENOMEM:
                        pauseAccepting(error);
                        return;
                    default:
                        listenerFailed(error);
                        return;
                }
            }
            // Ids only count up, unlike descriptors, which the system reuses. A task left over
            // from a closed connection therefore cannot reach a newer one.
            const std::uint64_t id = nextID++;
            // The gate may drop the connection from its own sequence; it is
            // closed on this thread.
            auto slot = gate.admit(common::socketAddressText(&addr),
                                   [anchor = runner->anchor(), drop = onLoop([id](Core* core) { core->drop(id); })] {
                                       common::TaskRunner::postTo(anchor, drop);
                                   });
            // No slot means the gate refused the connection; it is closed unanswered and the loop
            // goes on to the next one waiting.
            if (!slot) {
                ::close(fd);
                continue;
            }
            auto conn = std::make_unique<Conn>();
            conn->fd = fd;
            conn->slot = std::move(slot);
            conn->remoteIP = describe(&addr);
            conn->deadline =
                runner->postDelayed(requestDeadline, onLoop([id](Core* core) { core->deadlinePassed(id); }));
            conn->watch = runner->watch(fd, POLLIN, onLoop([id](Core* core, short) { core->ready(id); }));
            // Entering it last is fine, because the watch and the deadline call back on this same
            // thread and so cannot run before the entry exists.
            conns.emplace(id, std::move(conn));
        }
    }

    // Takes one chunk per call and then decides whether to wait, answer or drop. Both respond()
    // and drop() can destroy the connection, so `conn` must not be used after them.
    void readSome(std::uint64_t id) {
        Conn& conn = *conns.at(id);
        std::uint8_t chunk[receiveChunk];
        const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        const std::size_t had = conn.buf.size();
        if (n > 0) conn.buf.insert(conn.buf.end(), chunk, chunk + n);
        // Checked after appending, so the buffer can pass the limit by at most one chunk before
        // the connection is dropped without an answer.
        if (conn.buf.size() > maxRequestBytes) {
            conn.answered = true;
            drop(id);
            return;
        }
        const bool complete = n <= 0;  // the peer finished, or the receive failed
        // The request is read again only once its head may be whole, so a
        // long one costs one reading, not one a chunk.
        if (!conn.headSeen) conn.headSeen = headMayEnd(conn.buf, had);
        // At the end of the stream parsing is tried in any case, as no later read will come.
        if (!conn.headSeen && !complete) return;
        // With the head whole but the body still short this yields nothing, and the next chunk
        // tries again.
        if (auto request = parse(conn.buf, complete)) {
            respond(id, std::move(*request));
        } else if (complete) {
            conn.answered = true;
            drop(id);
        }
    }

    // Time is up for a client that has not sent a full request. What has arrived is parsed as
    // final, so a whole head with a short body still gets its answer; anything less is dropped.
    void deadlinePassed(std::uint64_t id) {
        TOLVANE_CHECK_SEQUENCE(onLoop_);
        auto it = conns.find(id);
        if (it == conns.end() || it->second->answered) return;
        if (auto request = parse(it->second->buf, true)) {
            respond(id, std::move(*request));
        } else {
            it->second->answered = true;
            drop(id);
        }
    }

    // The handler runs right here on the loop thread, so while it works no other connection is
    // served. The answered mark and the cancelled deadline keep the request from being answered
    // twice.
    void respond(std::uint64_t id, RTSPRequest request) {
        Conn& conn = *conns.at(id);
        conn.answered = true;
        conn.deadline.cancel();
        conn.slot->busy();
        // The address comes from the accepted socket, not from anything the client wrote.
        request.remoteIP = conn.remoteIP;
        const RTSPAnswer answer = handler(request);
        // Said once the handler has told whether the client asks.
        const std::string line = loggedPath(request.method) + " " + loggedPath(request.target);
        if (answer.stranger) {
            strangers.info(conn.remoteIP.value_or("unknown"), line);
        } else {
            Log::info(kRTSPServerCategory, line);
        }
        conn.out = format(request, answer);
        // Set before the first write: if the socket takes only part of the answer, the loop calls
        // ready(), which continues the writing.
        conn.watch.setEvents(POLLOUT);
        writeSome(id);
    }

    // Resumes at `written`, so it can be called again after a partial send. MSG_NOSIGNAL turns a
    // write to a closed connection into an error, which drops it, instead of a SIGPIPE that could
    // end the process.
    void writeSome(std::uint64_t id) {
        Conn& conn = *conns.at(id);
        while (conn.written < conn.out.size()) {
            const ssize_t n =
                ::send(conn.fd, conn.out.data() + conn.written, conn.out.size() - conn.written, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return;  // the loop waits until it can write
                drop(id);
                return;
            }
            conn.written += static_cast<std::size_t>(n);
        }
        // All written: finish our side, take what the client still sent so
        // that closing does not reset the connection, and close.
        ::shutdown(conn.fd, SHUT_WR);
        std::uint8_t sink[4096];
        // The socket does not block, so this ends once nothing more is waiting.
        while (::recv(conn.fd, sink, sizeof sink, 0) > 0) {
        }
        drop(id);
    }

    // An unknown id is ignored, so dropping twice is harmless. The watch goes before the close, so
    // that the loop never polls a descriptor number the system may already have given to another
    // socket. Erasing the entry frees its slot and timer.
    void drop(std::uint64_t id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        it->second->watch.reset();
        ::close(it->second->fd);
        conns.erase(it);
    }

    // Out of descriptors or memory for now: stop taking connections for a
    // moment (they wait in the backlog) instead of spinning or giving up.
    void pauseAccepting(int error) {
        pauses.warn("not accepting connections for a moment: " + std::system_category().message(error));
        accepting = false;
        updateListenWatch();
        // Assigning the timer keeps the task alive as a member, and it is cancelled when the
        // server goes.
        pauseTimer = runner->postDelayed(acceptPause, onLoop([](Core* core) {
            core->accepting = true;
            core->updateListenWatch();
        }));
    }

    void listenerFailed(int error) {
        // The failed listener is of no further use: let the port go now.
        listenWatch.reset();
        ::close(listenFd);
        // Marks the listener as gone, so that neither the destructor nor relisten() closes the
        // number again.
        listenFd = -1;
        restart();
        // Said once the port is free and the retry is set.
        Log::error(kRTSPServerCategory, "listener failed: " + std::system_category().message(error) + "; trying again in 3 s");
    }

    void restart() { relistenTimer = runner->postDelayed(relistenDelay, onLoop(&Core::relisten)); }

    void relisten() {
        TOLVANE_CHECK_SEQUENCE(onLoop_);
        if (listenFd >= 0) {
            listenWatch.reset();
            ::close(listenFd);
            listenFd = -1;
        }
        // Uses the port found at the start, so a port the system chose stays the same for clients
        // after a restart.
        const int fd = makeListener(port);
        if (fd < 0) {
            // Saved first, because setting the timer could change errno.
            const int error = errno;
            restart();  // set before the line is said, as for the first failure
            Log::error(kRTSPServerCategory, "could not listen again: " + std::system_category().message(error));
            return;
        }
        listenFd = fd;
        // A failure may have come during a pause, so accepting is switched on again here.
        accepting = true;
        watchListener();
    }

    Handler handler;
    // The "rtsp" thread; ended first when the server goes.
    std::unique_ptr<common::IoLoop> runner;
    ConnectionGate gate;
    RateLimitedWarning pauses;
    AddressLog strangers;
    // Set in the server's constructor and not changed later, so port() can read it without going
    // through the loop.
    std::uint16_t port = 0;
    int listenFd = -1;       // loop thread after start()
    bool accepting = false;  // loop thread after start()
    common::IoLoop::Watch listenWatch;

    // Loop thread only.
    std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
    std::uint64_t nextID = 1;
    common::Timer relistenTimer;
    common::Timer pauseTimer;
    common::SequenceChecker onLoop_{common::SequenceChecker::detached};
};

// Binds on the caller's thread so that a port that cannot be had throws at once. From here on the
// system queues clients in the backlog, but none is accepted until start().
RTSPServer::RTSPServer(std::uint16_t port, Handler handler, common::Scheduler& scheduler)
    : core_(std::make_shared<Core>(std::move(handler), scheduler)) {
    const int fd = Core::makeListener(port);
    if (fd < 0) throw std::system_error(errno, std::system_category());
    core_->listenFd = fd;
    core_->port = Core::boundPort(fd);
}

RTSPServer::~RTSPServer() {
    // The loop thread must end first: after that nothing else touches the state below, and it can
    // be released from this thread.
    common::endLoop(core_->runner);
    core_->listenWatch.reset();
    core_->relistenTimer.cancel();
    core_->pauseTimer.cancel();
    for (auto& [id, conn] : core_->conns) {
        conn->watch.reset();
        conn->deadline.cancel();
        conn->slot.reset();
    }
}

// Posted rather than done here, since the listener's state belongs to the loop thread. The call
// may return before accepting has begun.
void RTSPServer::start() {
    core_->runner->post(core_->onLoop([](Core* core) {
        core->accepting = true;
        core->watchListener();
    }));
}

std::uint16_t RTSPServer::port() const {
    return core_->port;
}

int RTSPServer::openConnections() const {
    return core_->gate.open();
}

void RTSPServer::failListenerForTesting() {
    core_->runner->post(core_->onLoop([](Core* core) {
        // On Linux a listening socket that is shut down makes accept fail with EINVAL, which falls
        // to the default case there and so takes the path of a real listener failure.
        if (core->listenFd >= 0) ::shutdown(core->listenFd, SHUT_RDWR);
    }));
}

}  // namespace tolvane
