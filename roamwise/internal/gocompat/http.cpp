/*
 * Speaks HTTP/1.x over non-blocking sockets, with OpenSSL on top for https, once as a client and
 * once as a small server. Both sides wrap the socket in a conn, set an absolute deadline on it,
 * read the head with readHead and carry bytes that came after the head over into the body. The
 * client makes one connection per call; the server gives each accepted connection its own thread,
 * which answers at most one request and then closes. An acceptor thread starts and joins those
 * threads, sharing its table of them with Close under one mutex. Close must finish before the
 * shared state is freed, so the destructor calls it.
 */
#include "roamwise/internal/gocompat/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/HTTPHead.h"
#include "common/Ossl.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/gocompat/net.h"

namespace roamwise::gocompat::http {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A server TLS context with its certificate and key loaded. LoadIdentity hands it out as a shared
// pointer to const, so several connections can use one at the same time.
struct Identity {
    common::ossl::SslCtx ctx;
};

namespace {

// Heads the agent reads, as a server and as a client.
constexpr common::http::HeadRules kHeadRules{.maxFields = 100, .skipNoColon = true, .trimNames = true};
// roundTrip compares against this value to reword a missed deadline, so wait and readHead must
// pass it on unchanged.
const Error errTimeout = Error::New("i/o timeout");
// Means the peer closed before sending a single byte of a head; closing partway through one gives
// "unexpected EOF" instead.
const Error errEOF = Error::New("EOF");

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A socket, plain or under TLS, whose every read and write waits at most
// until the deadline.
class conn {
public:
    // Takes ownership of the descriptor. It must be non-blocking, because a blocking recv or
    // SSL_read would sleep in the kernel and never come back to check the deadline.
    explicit conn(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    ~conn() {
        // The TLS state goes first because it still refers to the descriptor. SSL_set_fd leaves
        // closing the socket to its caller, hence the explicit close.
        ssl_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // An absolute time, not a timeout per call: all reads and writes that follow share it until it
    // is set again.
    void deadline(Clock::time_point at) { deadline_ = at; }

    // Runs the handshake to its end within the deadline. The host is used only on the client side,
    // both to tell the server which name is wanted and to check the certificate against it; a
    // server passes an empty string.
    Error startTLS(SSL_CTX* ctx, bool server, const std::string& host) {
        ssl_.reset(SSL_new(ctx));
        if (!ssl_) return Error::New("tls: " + common::ossl::errorText());
        SSL_set_fd(ssl_.get(), fd_);
        if (!server) {
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        for (;;) {
            const int r = server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
            if (r == 1) return {};
            // On a non-blocking socket the handshake stops whenever it needs the network.
            // WANT_READ and WANT_WRITE say what to wait for, after which the same call is simply
            // repeated.
            const int e = SSL_get_error(ssl_.get(), r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (auto err = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return err;
                continue;
            }
            std::string text = common::ossl::errorText();
            // A certificate that fails verification has a more telling reason here than in the
            // general error queue, so it replaces that text.
            if (!server && SSL_get_verify_result(ssl_.get()) != X509_V_OK)
                text = X509_verify_cert_error_string(SSL_get_verify_result(ssl_.get()));
            return Error::New("tls: " + (text.empty() ? std::string("handshake failed") : text));
        }
    }

    // Some bytes; 0 at the end of input.
    Result<std::size_t> read(char* buf, std::size_t n) {
        for (;;) {
            if (ssl_) {
                // SSL_read takes an int count, so a large size_t is capped at 1 MiB; the caller
                // gets fewer bytes and asks again.
                const int r = SSL_read(ssl_.get(), buf, int(std::min<std::size_t>(n, 1 << 20)));
                if (r > 0) return std::size_t(r);
                const int e = SSL_get_error(ssl_.get(), r);
                // The peer ended TLS with a close_notify. It is reported as 0, just as recv
                // reports a closed plain connection.
                if (e == SSL_ERROR_ZERO_RETURN) return std::size_t(0);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    // The direction comes from the error, not from the call: TLS may have to send
                    // something before it can deliver data, and waiting for input alone could then
                    // stall until the deadline.
                    if (auto err = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return err;
                    continue;
                }
                if (e == SSL_ERROR_SYSCALL && r == 0) return std::size_t(0);
                return Error::New("tls: read failed");
            }
            const ssize_t r = ::recv(fd_, buf, n, 0);
            if (r >= 0) return std::size_t(r);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto err = wait(POLLIN)) return err;
                continue;
            }
            return net::osError("read", errno);
        }
    }

    // Returns without error only once all the data has been handed over. After an error, part of
    // it may already have been sent, so the connection can't be reused for another message.
    Error writeAll(std::string_view data) {
        while (!data.empty()) {
            if (ssl_) {
                const int r = SSL_write(ssl_.get(), data.data(), int(std::min<std::size_t>(data.size(), 1 << 20)));
                if (r > 0) {
                    data.remove_prefix(std::size_t(r));
                    continue;
                }
                const int e = SSL_get_error(ssl_.get(), r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    // OpenSSL expects an interrupted write to be repeated with the same data. That
                    // holds here because data is shortened only after a successful write.
                    if (auto err = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return err;
                    continue;
                }
                return Error::New("tls: write failed");
            }
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE and by default end the process; with it, send fails with EPIPE.
            const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (r >= 0) {
                data.remove_prefix(std::size_t(r));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto err = wait(POLLOUT)) return err;
                continue;
            }
            return net::osError("write", errno);
        }
        return {};
    }

    // Sends close_notify so the peer can tell a complete reply from a cut one. It does not wait
    // for the peer's own close_notify, and does nothing on a plain connection.
    void shutdownTLS() {
        if (ssl_) SSL_shutdown(ssl_.get());
    }

private:
    // Waits until the socket is ready or the deadline passes. Error and hang-up events also count
    // as ready, so the next read or write reports the actual failure.
    Error wait(short events) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            // The duration is cut to whole milliseconds, so with less than 1 ms left this already
            // counts as a timeout.
            if (left <= 0) return errTimeout;
            pollfd p{fd_, events, 0};
            // Slices of at most a second keep the value within an int, and the time left is worked
            // out anew each round: 2500 ms is waited as 1000, 1000 and 500.
            const int r = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
            if (r > 0) return {};
            if (r < 0 && errno != EINTR) return net::osError("poll", errno);
        }
    }

    int fd_;
    common::ossl::Ssl ssl_;
    // Applies until the owner sets its own deadline.
    Clock::time_point deadline_ = Clock::now() + 15s;
};

// Reads up to and including the blank line after the headers.
Result<std::string> readHead(conn& c, std::string& rest, std::size_t limit) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        const auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            // For "X\r\nA: 1\r\n\r\nhi" the match is at 7: rest becomes "hi" and buf is cut to 9
            // characters, "X\r\nA: 1\r\n". The last field keeps its line end and the blank line is
            // dropped. Callers must use rest, since those bytes can't be read from the socket
            // again.
            rest = buf.substr(end + 4);
            buf.resize(end + 2);
            return buf;
        }
        // Checked only while no blank line has been found, so a head that completes within the
        // last chunk may exceed the limit by up to 4096 bytes.
        if (buf.size() > limit) return Error::New("headers too large");
        auto n = c.read(chunk, sizeof chunk);
        if (!n.ok()) return n.err;
        if (n.value == 0) return buf.empty() ? errEOF : Error::New("unexpected EOF");
        buf.append(chunk, n.value);
    }
}

// The head's fields as the agent keeps them: names and values trimmed of
// blanks; lines without a colon left out.
common::http::HeadError parseHeaders(std::string_view head, common::http::Head& fields,
                                     std::vector<std::pair<std::string, std::string>>& out) {
    const auto error = common::http::splitHead(head, kHeadRules, fields);
    out.clear();
    // The names and values are copied into strings of their own, so a Request does not depend on
    // the head's buffer. This happens even when splitHead reports an error, so callers must check
    // the result before using out.
    for (const auto& f : fields.fields) out.emplace_back(std::string(f.name), std::string(common::http::trimBlanks(f.value)));
    return error;
}

// The first match wins when a field is repeated. A missing field and an empty one both give "".
std::string headerOf(const std::vector<std::pair<std::string, std::string>>& h, std::string_view name) {
    for (const auto& [k, v] : h)
        if (iequal(k, name)) return v;
    return "";
}

// ---- client ----

struct url {
    bool tls = false;
    std::string host, port, target;
};

Result<url> parseURL(const std::string& s) {
    url u;
    std::string_view rest = s;
    if (rest.rfind("http://", 0) == 0) {
        rest.remove_prefix(7);
    } else if (rest.rfind("https://", 0) == 0) {
        u.tls = true;
        rest.remove_prefix(8);
    } else {
        return Error::New("unsupported protocol scheme");
    }
    const auto slash = rest.find('/');
    const std::string hostport(rest.substr(0, slash));
    u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (hostport.empty()) return Error::New("no Host in request URL");
    // A colon alone does not prove there is a port: "[::1]" has colons but ends in a bracket, so
    // it takes the default port below.
    if (hostport.find(':') != std::string::npos && hostport.back() != ']') {
        auto hp = net::SplitHostPort(hostport);
        if (!hp.ok()) return hp.err;
        u.host = hp.value.host;
        u.port = hp.value.port;
    } else {
        u.host = hostport;
        // Drops the brackets: "[::1]" has 5 characters, and substr(1, 3) leaves "::1".
        if (u.host.size() > 1 && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
        u.port = u.tls ? "443" : "80";
    }
    return u;
}

// Built on first use and shared by all client connections; initialization of a local static is
// thread-safe. If it could not be created this is null, SSL_new then fails and startTLS returns
// the error.
SSL_CTX* clientContext() {
    static common::ossl::SslCtx ctx = [] {
        common::ossl::SslCtx c(SSL_CTX_new(TLS_client_method()));
        if (c) {
            SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
            SSL_CTX_set_default_verify_paths(c.get());
            // A client context does not enforce verification by default. This makes the handshake
            // fail on an untrusted chain, and it also gives the host name set in startTLS its
            // effect.
            SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
        }
        return c;
    }();
    return ctx.get();
}

// Performs one request on a fresh connection. Any well-formed status, such as 404, is a success
// here; redirects are not followed.
Result<ClientResponse> roundTrip(const std::string& method, const std::string& rawURL, const std::string& contentType,
                                 std::string_view body, Duration timeout, std::size_t maxBody) {
    auto u = parseURL(rawURL);
    if (!u.ok()) return u.err;
    // One deadline covers the whole exchange. Time spent on resolving the name, connecting and the
    // handshake is taken from what is left for the response.
    const auto deadline = Clock::now() + timeout;
    const std::string hostport = net::JoinHostPort(u.value.host, u.value.port);
    auto addr = net::ResolveAddr(hostport, true);
    if (!addr.ok()) return Error::Wrap("dial tcp: " + addr.err.text(), addr.err);
    sockaddr_storage ss{};
    unsigned len = 0;
    if (!net::toSockaddr(addr.value, false, ss, len)) return Error::New("dial tcp: bad address");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return net::osError("socket", errno);
    // From here conn closes the socket on every return. It must be built before connect, since it
    // makes the socket non-blocking and so lets the connect be timed.
    conn c(fd);
    c.deadline(deadline);
    const std::string dialOp = "dial tcp " + addr.value.String();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) return net::osError(dialOp + ": connect", errno);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Error::New(dialOp + ": i/o timeout");
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, int(left));
            if (r > 0) break;
            if (r < 0 && errno != EINTR) return net::osError(dialOp + ": poll", errno);
        }
        // Being writable only means the connection attempt has ended; SO_ERROR tells whether it
        // succeeded.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        if (soerr != 0) return net::osError(dialOp + ": connect", soerr);
    }
    if (u.value.tls)
        if (auto err = c.startTLS(clientContext(), false, u.value.host)) return err;
    // The Host field carries the port even when it is the default one. Connection: close asks the
    // server to close after the response, which marks the end of a body sent without a length.
    std::string req = method + " " + u.value.target + " HTTP/1.1\r\nHost: " + hostport +
                      "\r\nUser-Agent: roamwise-agent\r\nConnection: close\r\n";
    if (method == "POST") {
        req += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req.append(body);
    if (auto err = c.writeAll(req)) return err;
    std::string rest;
    auto head = readHead(c, rest, 65536);
    if (!head.ok()) {
        if (head.err == errTimeout)
            return Error::New("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
        return head.err;
    }
    common::http::Head fields;
    const auto code = common::http::splitHead(head.value, kHeadRules, fields) == common::http::HeadError::none
                          ? common::http::statusCode(fields.startLine)
                          : std::nullopt;
    if (!code) return Error::New("malformed HTTP response");
    ClientResponse out;
    out.StatusCode = *code;
    const bool chunked = common::http::isChunked(fields);
    const auto length = common::http::contentLength(fields, {.emptyIsAbsent = true});
    // Content-Length is ignored when the body is chunked, so a bad one is an error only without
    // chunking.
    if (!chunked && (length.kind == common::http::BodyLength::Kind::invalid ||
                     length.kind == common::http::BodyLength::Kind::tooLarge)) {
        return Error::New("malformed HTTP response: bad Content-Length");
    }
    std::string raw = std::move(rest);
    // Without chunking the body is at most maxBody bytes we keep; with it,
    // reading stops once the last chunk or maxBody bytes of data are in.
    std::size_t want = maxBody;
    // With maxBody 1000, a length of 200 stops reading at 200 bytes and a length of 5000 at 1000.
    // With no length, reading goes on to maxBody or the end of input.
    if (!chunked && length.kind == common::http::BodyLength::Kind::valid)
        want = static_cast<std::size_t>(std::min<std::uint64_t>(maxBody, length.value));
    // Decodes everything received so far from the start after each read, which spares keeping
    // decoder state between reads. Bad framing also ends the loop, as further bytes could not mend
    // it.
    const auto chunkedDone = [&] {
        const auto r = common::http::decodeChunked(raw, maxBody, out.Body);
        if (r.kind == common::http::Chunked::Kind::bad) return true;
        if (r.kind == common::http::Chunked::Kind::tooLarge) return out.Body.size() >= maxBody;
        return r.kind == common::http::Chunked::Kind::complete;
    };
    char chunk[16384];
    // The condition is tested before the first read because the whole body may have arrived with
    // the head; reading again could then wait for nothing until the deadline.
    while (chunked ? !chunkedDone() : raw.size() < want) {
        auto n = c.read(chunk, sizeof chunk);
        if (!n.ok()) {
            if (n.err == errTimeout)
                return Error::New("context deadline exceeded (Client.Timeout exceeded while reading body)");
            return n.err;
        }
        if (n.value == 0) break;
        raw.append(chunk, n.value);
    }
    if (!chunked) out.Body = std::move(raw);
    // Reads come in chunks of up to 16384 bytes, so the last one may run past maxBody.
    if (out.Body.size() > maxBody) out.Body.resize(maxBody);
    return out;
}

}  // namespace

// Only transport and protocol failures are errors, prefixed with the method and URL; the caller
// has to check StatusCode itself.
Result<ClientResponse> Post(const std::string& url, const std::string& contentType, std::string_view body,
                            Duration timeout, std::size_t maxBody) {
    auto r = roundTrip("POST", url, contentType, body, timeout, maxBody);
    if (!r.ok()) return Error::Wrap("Post " + fmt::Q(url) + ": " + r.err.text(), r.err);
    return r;
}

Result<ClientResponse> Get(const std::string& url, Duration timeout, std::size_t maxBody) {
    auto r = roundTrip("GET", url, "", {}, timeout, maxBody);
    if (!r.ok()) return Error::Wrap("Get " + fmt::Q(url) + ": " + r.err.text(), r.err);
    return r;
}

// ---- server ----

std::string Request::header(std::string_view name) const { return headerOf(Header, name); }

// Returns 0, or the status to refuse the request with. After a refusal req may be partly filled
// and contentLength is untouched, so neither should be used.
int ParseRequestHead(std::string_view head, Request& req, std::uint64_t& contentLength) {
    common::http::Head fields;
    if (parseHeaders(head, fields, req.Header) != common::http::HeadError::none) return 400;
    const std::string_view line = fields.startLine;
    const auto sp1 = line.find(' ');
    // When there is no first space, sp1 is npos; searching from npos finds nothing, and the guard
    // avoids npos + 1 wrapping round to 0.
    const auto sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    // A method and a target, each at least one character.
    if (sp1 == 0 || sp1 == std::string::npos || sp2 == std::string::npos || sp2 == sp1 + 1 ||
        line.compare(sp2 + 1, 7, "HTTP/1.") != 0)
        return 400;
    req.Method = std::string(line.substr(0, sp1));
    // For "GET /a?b HTTP/1.1" sp1 is 3 and sp2 is 8, so the target is the 4 characters "/a?b" and
    // Path is "/a".
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.Path = std::string(target.substr(0, target.find('?')));
    // handle reads a body only by its byte count, so a request with any transfer encoding is
    // refused with 411 and must send a length.
    if (common::http::hasTransferEncoding(fields)) return 411;
    // Several lengths must agree; an empty one counts as none.
    const auto length = common::http::contentLength(fields, {.emptyIsAbsent = true});
    if (length.kind == common::http::BodyLength::Kind::invalid || length.kind == common::http::BodyLength::Kind::tooLarge)
        return 400;
    contentLength = length.value;
    return 0;
}

std::string StatusText(int code) {
    static const std::map<int, std::string> texts = {
        {200, "OK"},          {400, "Bad Request"},          {401, "Unauthorized"},
        {404, "Not Found"},   {405, "Method Not Allowed"},   {408, "Request Timeout"},
        {411, "Length Required"}, {413, "Request Entity Too Large"},
        {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
        {501, "Not Implemented"}, {503, "Service Unavailable"}};
    auto it = texts.find(code);
    // A code missing from the table still gets a phrase, such as "Status 418", so the status line
    // is never left without one.
    return it == texts.end() ? "Status " + std::to_string(code) : it->second;
}

// Returns an identity only when certificate and key both load and belong together, so a bad pair
// shows up here rather than at the first handshake.
Result<std::shared_ptr<const Identity>> LoadIdentity(const std::string& certFile, const std::string& keyFile) {
    auto id = std::make_shared<Identity>();
    id->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!id->ctx) return Error::New("tls: " + common::ossl::errorText());
    SSL_CTX_set_min_proto_version(id->ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(id->ctx.get(), certFile.c_str()) != 1)
        return Error::New("tls: " + certFile + ": " + common::ossl::errorText());
    if (SSL_CTX_use_PrivateKey_file(id->ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return Error::New("tls: " + keyFile + ": " + common::ossl::errorText());
    if (SSL_CTX_check_private_key(id->ctx.get()) != 1)
        return Error::New("tls: private key does not match public key");
    return std::shared_ptr<const Identity>(std::move(id));
}

// State shared by the acceptor, the connection threads and Close. mu guards closing, conns and
// finished; handler and opts are set before the acceptor starts and not changed afterwards.
struct Server::Impl {
    int fd = -1;
    // Pipe that ends the acceptor's waits. Close writes one byte and nobody reads it, so the read
    // end stays readable for whichever poll looks next.
    int wake[2] = {-1, -1};
    net::AddrPort addr;
    Handler handler;
    ServerOptions opts;
    std::thread acceptor;
    std::mutex mu;
    bool closing = false;
    std::uint64_t nextID = 1;
    // Keyed by an id of our own, since socket numbers are reused. The socket is set to -1 once its
    // thread is about to close it.
    std::map<std::uint64_t, std::pair<std::thread, int>> conns;  // thread and socket
    // Ids of threads that are done but not yet joined. A thread cannot join itself, so it leaves
    // its id here for reap.
    std::vector<std::uint64_t> finished;

    void reap() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mu);
            for (auto id : finished) {
                auto it = conns.find(id);
                if (it == conns.end()) continue;
                done.push_back(std::move(it->second.first));
                conns.erase(it);
            }
            finished.clear();
        }
        // Joined after mu is released, so other connection threads that need it are not held up
        // meanwhile.
        for (auto& t : done) t.join();
    }

    void acceptLoop() {
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            // The one-second limit lets finished threads be joined even when no new connection
            // arrives.
            const int r = ::poll(p, 2, 1000);
            reap();
            if (r < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            if (r <= 0 || !(p[0].revents & POLLIN)) continue;
            const int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (cfd < 0) {
                // Out of descriptors or memory for now: the connection stays
                // queued and the listener readable, so wait a moment (or for
                // Close) instead of spinning on it.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    pollfd w{wake[0], POLLIN, 0};
                    if (::poll(&w, 1, 100) > 0) return;
                }
                continue;
            }
            std::lock_guard lock(mu);
            // Checked under mu: once Close has set closing and gone through conns, no connection
            // may be added, as it would miss the shutdown. Finished threads count towards the
            // maximum until reap removes them.
            if (closing || int(conns.size()) >= opts.MaxConnections) {
                ::close(cfd);
                continue;
            }
            const auto id = nextID++;
            // The entry is made while mu is held. A very quick thread therefore waits in serve
            // until its own entry exists.
            conns[id] = {std::thread([this, id, cfd] { serve(id, cfd); }), cfd};
        }
    }

    void serve(std::uint64_t id, int cfd) {
        // Held by pointer so that the socket can be closed at a chosen point, between clearing the
        // table entry and reporting the thread as finished.
        auto c = std::make_unique<conn>(cfd);
        handle(*c);
        {
            // No shutdown from Close may reach the socket number once it is closed.
            std::lock_guard lock(mu);
            auto it = conns.find(id);
            if (it != conns.end()) it->second.second = -1;
        }
        c.reset();
        std::lock_guard lock(mu);
        // Comes last, so the thread has nothing left to do but return and the join in reap is
        // short.
        finished.push_back(id);
    }

    void reply(conn& c, const Response& r) {
        // Sending gets its own time, counted from now, so a slow upload or handler does not eat
        // into it.
        c.deadline(Clock::now() + opts.WriteTimeout);
        std::string out = "HTTP/1.1 " + std::to_string(r.StatusCode) + " " + StatusText(r.StatusCode) +
                          "\r\nContent-Type: " + r.ContentType + "\r\nContent-Length: " + std::to_string(r.Body.size()) +
                          "\r\nConnection: close\r\n\r\n" + r.Body;
        // close_notify is sent only when the whole reply went out; after a failed write it would
        // wrongly mark the reply as complete.
        if (!c.writeAll(out)) c.shutdownTLS();
    }

    void handle(conn& c) {
        const auto start = Clock::now();
        // This limit covers the TLS handshake as well as the head.
        c.deadline(start + opts.ReadHeaderTimeout);
        if (opts.TLS) {
            // Asked anew for each connection, so the identity can change while the server runs.
            // SSL_new keeps its own reference to the context, so id may go out of scope after the
            // handshake.
            auto id = opts.TLS();
            if (!id.ok() || c.startTLS(id.value->ctx.get(), true, "")) return;
        }
        std::string rest;
        auto head = readHead(c, rest, opts.MaxHeaderBytes);
        // Only an oversized head gets an answer. On a timeout, a closed connection or a read error
        // the connection is just dropped.
        if (!head.ok()) {
            if (head.err.text() == "headers too large")
                reply(c, {431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large"});
            return;
        }
        Request req;
        std::uint64_t length = 0;
        if (const int refused = ParseRequestHead(head.value, req, length)) {
            reply(c, {refused, "text/plain; charset=utf-8", std::to_string(refused) + " " + StatusText(refused)});
            return;
        }
        if (length > opts.MaxBodyBytes) {
            // The body is left unread and the handler still runs, with Body empty and this flag
            // set, so the handler chooses the reply.
            req.BodyTooLarge = true;
        } else {
            // Counted from the start of the connection, not from the end of the head, so time
            // already used on the head is included.
            c.deadline(start + opts.ReadTimeout);
            std::string body = std::move(rest);
            char chunk[4096];
            while (body.size() < length) {
                auto n = c.read(chunk, sizeof chunk);
                if (!n.ok() || n.value == 0) return;
                body.append(chunk, n.value);
            }
            // Bytes past the declared length are dropped; the connection closes after one reply,
            // so a following request would not be served anyway.
            body.resize(std::size_t(length));
            req.Body = std::move(body);
        }
        reply(c, handler(req));
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

// Binds, listens and starts the acceptor, so connections can arrive before this returns. The
// handler is called from several threads at once and must allow for that.
Result<std::unique_ptr<Server>> Server::Listen(const std::string& addr, Handler handler, ServerOptions options) {
    auto a = net::ResolveAddr(addr, true);
    if (!a.ok()) return a.err;
    auto impl = std::make_unique<Impl>();
    sockaddr_storage ss{};
    unsigned len = 0;
    net::AddrPort local = a.value;
    // An address without an IP listens on all IPv4 interfaces.
    if (!local.ip.valid()) local.ip = net::IP::V4(0, 0, 0, 0);
    if (!net::toSockaddr(local, false, ss, len)) return Error::New("listen tcp " + addr + ": bad address");
    const std::string op = "listen tcp " + local.String();
    impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->fd < 0) return net::osError(op + ": socket", errno);
    const int one = 1;
    ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(impl->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(impl->fd, 128) != 0) {
        // Saved because close may overwrite errno.
        const int e = errno;
        ::close(impl->fd);
        return net::osError(op + ": bind", e);
    }
    // Reads back the address really bound: with port 0 the kernel picks one, and Addr must report
    // it.
    sockaddr_storage bound{};
    socklen_t bl = sizeof bound;
    ::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&bound), &bl);
    impl->addr = net::fromSockaddr(bound);
    if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
        ::close(impl->fd);
        return net::osError("pipe", errno);
    }
    impl->handler = std::move(handler);
    impl->opts = std::move(options);
    // The thread gets the Impl's own address, which stays the same when the unique_ptr moves into
    // the Server.
    auto* raw = impl.get();
    impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Addr() const { return impl_->addr.String(); }

// Stops accepting, cuts open connections and waits for their threads; a second call returns at
// once because fd is -1. It must not be called from a handler, whose own thread it would try to
// join.
void Server::Close() {
    if (!impl_ || impl_->fd < 0) return;
    {
        std::lock_guard lock(impl_->mu);
        impl_->closing = true;
        // Shutdown wakes threads blocked on their sockets, which would otherwise hold up the joins
        // until their deadlines. It does not close the sockets; each thread closes its own.
        for (auto& [id, entry] : impl_->conns)
            if (entry.second >= 0) ::shutdown(entry.second, SHUT_RDWR);
    }
    const char b = 'q';
    [[maybe_unused]] auto n = ::write(impl_->wake[1], &b, 1);
    // The acceptor is joined first, so nothing can add to or reap from conns after this point.
    impl_->acceptor.join();
    std::map<std::uint64_t, std::pair<std::thread, int>> conns;
    {
        std::lock_guard lock(impl_->mu);
        // The threads are joined from a local map without holding mu, because each needs mu to
        // finish; joining under the lock would deadlock.
        conns.swap(impl_->conns);
    }
    for (auto& [id, entry] : conns) entry.first.join();
    ::close(impl_->fd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
    impl_->fd = -1;
}

}  // namespace roamwise::gocompat::http
