/*
 * Serves one accepted client connection: HTTP requests that upload dropped files, ask about or
 * cancel drops, and download clipboard items. The connection's thread does the TLS handshake,
 * checks that the client is paired, then reads one request head after another from a shared buffer
 * and answers each before it reads the next. Timers limit every wait by calling cancel(), which
 * shuts the socket down and so makes a blocked read or write return. The owner is held only weakly
 * between requests and during file transfers, and is told once when the connection is finished. A
 * plain variant runs the same code without TLS on the caller's thread.
 */
#include "HostCore/Clipboard/FileConnection.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "HostCore/Clipboard/FilePacer.h"
#include "HostCore/Clipboard/FileRequest.h"
#include "HostCore/Core/ListenSocket.h"
#include "HostCore/Core/ServerTLS.h"
#include "HostCore/GameStream/HTTPRequest.h"
#include "common/Log.h"
#include "common/Ossl.h"
#include "common/Strings.h"
#include "common/TaskRunner.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"

namespace tolvane {

using nlohmann::json;

namespace {

// File names and error texts may hold invalid UTF-8. The replace handler puts a substitute
// character there, where the default handler would throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string errorJSON(const std::string& message) { return dump(json{{"error", message}}); }

// One accepted connection, served on its own thread one request at a time.
// Its timers (the idle waits, the pacing pauses) run on a sequence of its own
// and only cancel or wake that thread.
class Connection final : public FileConnection, public std::enable_shared_from_this<Connection> {
public:
    // Takes over the descriptor, which is closed only in the destructor.
    Connection(std::weak_ptr<Owner> server, int fd, ssl_ctx_st* ctx, common::Scheduler& scheduler, FilePacer& pacer)
        : server_(std::move(server)), fd_(fd), ctx_(ctx),
          ownTimers_(std::make_unique<common::Sequence>("files.connection", common::globalPool(), scheduler)),
          timers_(*ownTimers_), pacer_(pacer) {}

    // Plain (fuzzing): no TLS, the client known by `fingerprint`, the timers
    // on the caller's runner.
    Connection(std::weak_ptr<Owner> server, int fd, std::string fingerprint, common::TaskRunner& timers,
               FilePacer& pacer, std::function<void(std::optional<common::Duration>)> passTime)
        : server_(std::move(server)), fd_(fd), ctx_(nullptr), timers_(timers), pacer_(pacer),
          passTime_(std::move(passTime)), plainFingerprint_(std::move(fingerprint)) {}

    // The TLS object goes before the descriptor it was set up on is closed. The serving thread
    // holds a shared pointer to the connection, so this cannot run while that thread is still
    // using either.
    ~Connection() override {
        timer_.cancel();
        ssl_.reset();
        ::close(fd_);
    }

    void start(std::unique_ptr<ConnectionGate::Slot> slot) override {
        slot_ = std::move(slot);
        // Armed before the thread exists, so the limit covers the TLS handshake as well as the
        // first head. The flag below makes the first receive() keep this timer instead of starting
        // a new one.
        armTimer(FileServer::firstHeadTime);
        headTimerArmed_ = true;
        // The detached thread owns a reference to the connection, which therefore lives until
        // run() returns, even if every other holder has let go.
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    }

    // Serves on the calling thread and without a slot. A connection made with TLS does nothing
    // here and reports true; false means that a read still found an open, silent stream after the
    // idle time had passed.
    bool serveHereForTesting() override {
        if (!passTime_) return true;
        armTimer(FileServer::firstHeadTime);
        headTimerArmed_ = true;
        serve();
        finish();
        return !outlivedIdleLimits_;
    }

    // Ends the connection's traffic now; its thread finishes it.
    void cancel() override {
        {
            // Set under the lock that pause() waits with, so that a cancel cannot slip in between
            // its check and its sleep and be missed. The socket is shut down but not closed,
            // because the serving thread may still be using the descriptor, whose number could
            // otherwise be given to another file.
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
        // The timer ends the whole connection, not just the wait that armed it. It is bound
        // weakly, so a pending timer does not keep the connection alive.
        timer_ = timers_.postDelayed(timeout, common::bindWeak(weak_from_this(), &Connection::cancel));
    }

    // Lets the time a wait would take pass (plain connections, fuzzing),
    // and the timers that fired run.
    void letTimePass(std::optional<common::Duration> wait) {
        passTime_(wait);
        common::waitForPosted(timers_);
    }

    // Waits for a paced continuation: a timer of the connection wakes us.
    void pause(double seconds) {
        if (seconds <= 0) return;
        const auto wait = std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(seconds));
        // Shared with the callback instead of living on this stack, because a cancel can end the
        // pause while the callback has yet to run.
        auto fired = std::make_shared<bool>(false);
        auto t = timers_.postDelayed(wait, common::bindWeak(weak_from_this(), [fired](Connection* self) {
                                         TOLVANE_CHECK_SEQUENCE(self->onTimers_);
                                         {
                                             std::lock_guard g(self->waitLock_);
                                             *fired = true;
                                         }
                                         self->waitCV_.notify_all();
                                     }));
        if (passTime_) letTimePass(wait);
        std::unique_lock l(waitLock_);
        // Returns early on cancel, so callers must check for that themselves or meet it at their
        // next read or write.
        waitCV_.wait(l, [&] { return *fired || cancelled_; });
    }

    // Up to 1 MiB appended to the buffer; false when the stream ended.
    bool receive(common::Duration timeout) {
        // The wait for a head may already run: since the connection started,
        // or since the last answer went out.
        if (!std::exchange(headTimerArmed_, false)) armTimer(timeout);
        // One call adds at most 65536 bytes, so callers loop until they have what they need.
        std::uint8_t chunk[65536];
        if (passTime_) return receivePlain(chunk, sizeof chunk);
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, where an entry left by an
            // earlier call would make this result look like a failure.
            ERR_clear_error();
            const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
            if (n > 0) {
                buffer_.insert(buffer_.end(), chunk, chunk + n);
                return true;
            }
            const int e = SSL_get_error(ssl_.get(), n);
            // Neither result means the end of the stream; the same read is simply tried again.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            ERR_clear_error();
            return false;
        }
    }

    // receive() of a plain connection: what has come, else the idle limits
    // pass; the connection's end shows as the end of the stream.
    bool receivePlain(std::uint8_t* chunk, std::size_t size) {
        // Time may pass once per call. The first empty read lets the timers run, and an idle timer
        // that fires shuts the socket down, so the next recv reports the end. If that read is
        // empty too, no limit took hold, and this is recorded for serveHereForTesting().
        bool waited = false;
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, size, MSG_DONTWAIT);
            if (n > 0) {
                buffer_.insert(buffer_.end(), chunk, chunk + n);
                return true;
            }
            // Zero is the orderly end of the stream. errno has a meaning only for a negative
            // result, so zero is tested first.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
            if (errno == EINTR) continue;
            if (waited) {
                outlivedIdleLimits_ = true;
                return false;
            }
            letTimePass(std::nullopt);
            waited = true;
        }
    }

    bool sendBytes(common::ByteView bytes) {
        if (passTime_) return sendPlain(bytes);
        std::size_t done = 0;
        while (done < bytes.size()) {
            ERR_clear_error();
            // SSL_write takes its length as an int, so one call is given at most 1 << 30 bytes and
            // the loop goes on with the rest.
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
    bool sendPlain(common::ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error result; without it SIGPIPE
            // could end the process.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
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
        // Armed before the answer is sent, so the limit also covers a client that does not read
        // it, and a timer left from the body cannot cut the answer short.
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
        // Sends the TLS closing notice while the write side is still open; the half close that
        // follows lets the client read up to the end of the answer.
        if (ssl_) SSL_shutdown(ssl_.get());
        ERR_clear_error();
        ::shutdown(fd_, SHUT_WR);
        // A plain connection's client reads what was sent whatever follows.
        if (!passTime_) drainUntilClosed(fd_, std::chrono::seconds(1), FileServer::chunk, [this] { return isCancelled(); });
        cancel();
    }

    void continueIfAsked(const FileRequest& r) {
        const auto expect = r.header("expect");
        if (!expect) return;
        // Has to go out before the body is read, since such a client may hold its body back until
        // then. The result is not checked because a broken connection shows at the next read.
        if (common::toLowerAscii(*expect) == "100-continue") sendText("HTTP/1.1 100 Continue\r\n\r\n");
    }

    void run() {
        common::setCurrentThreadName("files.connection");
        serve();
        finish();
    }

    void serve() {
        // The owner is held through the handshake because ctx_ belongs to it.
        auto server = server_.lock();
        if (!server) return;
        if (passTime_) {
            fingerprint_ = plainFingerprint_;
        } else {
            ssl_.reset(SSL_new(ctx_));
            if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return;
            ERR_clear_error();
            if (SSL_accept(ssl_.get()) != 1) {
                ERR_clear_error();
                return;
            }
            // Ready: the certificate must be paired. A paired client is known
            // before it counts as opened, so that it keeps its place.
            fingerprint_ = ServerTLS::peerFingerprint(ssl_.get());
        }
        const bool paired = fingerprint_ && server->isPaired(*fingerprint_);
        // A plain connection has no slot, so both steps are skipped for it. What the slot hands
        // back is called at once, before any request is read.
        if (slot_ && paired) {
            if (auto drop = slot_->paired()) drop();
        }
        if (slot_) {
            if (auto drop = slot_->opened()) drop();
        }
        // An unpaired client gets no HTTP answer: returning here leads to finish(), which shuts
        // the socket down.
        if (!paired) {
            server->refused(peerAddressOf(fd_), "refused a connection: client certificate is not paired");
            return;
        }
        // Let go before the loop, so that a connection waiting for its next request does not keep
        // the owner alive. handle() locks it anew for each request.
        server.reset();
        while (!isCancelled()) {
            auto request = readHead();
            if (!request) return;
            if (!handle(*request)) return;
        }
    }

    // Takes one request head out of the buffer. Bytes after it stay there as the body or the next
    // request, so requests sent back to back are served in order. Without a value the connection
    // is over, and any error answer has already been sent.
    std::optional<FileRequest> readHead() {
        static constexpr std::uint8_t blank[] = {'\r', '\n', '\r', '\n'};
        for (;;) {
            const auto at = std::search(buffer_.begin(), buffer_.end(), std::begin(blank), std::end(blank));
            if (at != buffer_.end()) {
                // The limit holds however the head came: in pieces, or
                // whole with its end in one read.
                if (static_cast<std::size_t>(at - buffer_.begin()) > FileServer::maxHead) {
                    reply(400, errorJSON("request head too long"), true);
                    return std::nullopt;
                }
                const common::Bytes head(buffer_.begin(), at);
                // The four bytes of the blank line belong neither to the head nor to what follows.
                // For a head of 200 bytes, 204 are removed.
                buffer_.erase(buffer_.begin(), at + 4);
                auto request = FileRequest::parse(head);
                if (!request) reply(400, errorJSON("bad request"), true);
                return request;
            }
            // No end of the head so far and already past the limit, so nothing more is read. The
            // buffer thus exceeds maxHead by at most one read.
            if (buffer_.size() > FileServer::maxHead) {
                reply(400, errorJSON("request head too long"), true);
                return std::nullopt;
            }
            // The timeout given here counts only if no head timer is running. The first read keeps
            // the running one, and each further read for the same head starts a new wait.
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
            // Each read arms the limit again, so it bounds the silence between pieces and not the
            // time for the whole body.
            if (!receive(FileServer::bodyTime)) return std::nullopt;
        }
        common::Bytes body(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        return body;
    }

    // Reads the offset query item: 0 when absent, -1 when not a decimal integer.
    static std::int64_t offsetOf(const FileRequest& r) {
        const auto it = r.query.find("offset");
        if (it == r.query.end()) return 0;
        // Negative numbers come back as they are, which is why callers refuse everything below 0
        // and not just -1.
        return common::parseInteger(it->second).value_or(-1);
    }

    // Answers one request and returns whether the connection may take another. It may do so only
    // if the request's body was read in full, because leftover body bytes would be parsed as the
    // next head.
    bool handle(const FileRequest& r) {
        auto server = server_.lock();
        if (!server) {
            cancel();
            return false;
        }
        if (++requests_ == 1 && slot_) slot_->busy();
        headTimerArmed_ = false;  // body waits arm their own
        const bool keep = r.keepAlive();
        // Asked again for each request, so a client that loses its pairing while connected is
        // refused at its next one.
        if (!fingerprint_ || !server->isPaired(*fingerprint_)) {
            server->refused(peerAddressOf(fd_), "refused " + Log::clipped(r.method, 16) + " " +
                                                    loggedPath(r.path) +
                                                    ": client certificate is not paired");
            return reply(401, errorJSON("not paired"), true);
        }
        const std::string& owner = *fingerprint_;
        const auto route = FileServer::route(r.method, r.path);
        using Kind = FileServer::Route::Kind;
        // A request that takes no body must come without one: what follows
        // its head is the next request, never a body left unread.
        if ((route.kind == Kind::cancel || route.kind == Kind::clip || route.kind == Kind::status) &&
            r.contentLength != 0) {
            return reply(400, errorJSON("no body expected"), true);
        }
        switch (route.kind) {
            case Kind::cancel:
                // An exception that left the thread's function would terminate the process, so it
                // becomes a 500 answer here.
                try {
                    if (const auto cancelled = server->dropStore().cancel(route.id, owner); !cancelled.ok()) {
                        const auto e = DropError::of(cancelled);
                        return reply(e.status(), e.json(), !keep);
                    }
                    return reply(200, dump(json{{"cancelled", true}}), !keep);
                } catch (const std::exception& e) {
                    return reply(500, errorJSON(e.what()), true);
                }
            case Kind::clip: {
                const auto item = server->clipItem(owner, route.seq, route.index);
                if (!item) return reply(404, errorJSON("that clipboard item is gone"), !keep);
                const std::int64_t offset = offsetOf(r);
                // An offset equal to the size is allowed and gives an empty answer, as when the
                // client already has the whole item.
                if (offset < 0 || offset > item->size) return reply(400, errorJSON("bad offset"), true);
                // The transfer can take long and needs only the item, so the owner is not kept
                // alive for it.
                server.reset();
                return send(*item, offset, keep);
            }
            case Kind::unknown:
                // With a body announced the connection ends even if the client asked to keep it,
                // because that body is left unread.
                return reply(404, errorJSON("not found"), !keep || r.contentLength > 0);
            case Kind::start: {
                // Checked before the client is told to continue, so a list that is too long is not
                // asked for.
                if (r.contentLength > FileServer::maxItemList) {
                    return reply(400, errorJSON("item list too long"), true);
                }
                continueIfAsked(r);
                const auto body = readAll(static_cast<std::size_t>(r.contentLength));
                if (!body) {
                    cancel();
                    return false;
                }
                // The body is complete, so its time limit must not fire while startDrop works and
                // take the connection down before the answer.
                timer_.cancel();
                const auto answer = server->startDrop(owner, *body);
                return reply(answer.status, answer.json, !keep);
            }
            case Kind::status:
                try {
                    const auto status = server->dropStore().status(route.id, route.index, owner);
                    if (!status.ok()) {
                        const auto e = DropError::of(status.status());
                        return reply(e.status(), e.json(), !keep);
                    }
                    return reply(200, status->json(), !keep);
                } catch (const std::exception& e) {
                    return reply(500, errorJSON(e.what()), true);
                }
            case Kind::put: {
                const std::int64_t offset = offsetOf(r);
                if (offset < 0) return reply(400, errorJSON("bad offset"), true);
                std::unique_ptr<DropStore::Writer> writer;
                try {
                    auto opened = server->dropStore().beginWrite(route.id, route.index, offset, r.contentLength, owner);
                    // Nothing of the body has been read at this point, so the connection closes
                    // after the error.
                    if (const auto* e = std::get_if<DropError>(&opened)) return reply(e->status(), e->json(), true);
                    writer = std::move(std::get<std::unique_ptr<DropStore::Writer>>(opened));
                } catch (const std::exception& e) {
                    return reply(500, errorJSON(e.what()), true);
                }
                server.reset();
                continueIfAsked(r);
                // Set to false by stream() when the client's bytes ended before the announced
                // length; then there is no one left to answer.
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
                // A failed write may leave part of the body unread, so this answer also closes the
                // connection.
                return reply(e.status(), e.json(), true);
            }
        }
        return false;
    }

    // Moves the body from the buffer to the writer. Each return calls writer.end() first, also
    // after a failure, and the result is that call's status or the error that stopped the writing.
    // A body of length 0 ends at once without a read.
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
            // Never takes more than the body: with 100 bytes remaining and 130 in the buffer, 100
            // are written and 30 stay for the next request.
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, buffer_.size()));
            try {
                if (const auto written = writer.write(common::ByteView(buffer_.data(), n)); !written.ok()) {
                    writer.end();
                    usable = true;
                    return DropError::of(written);
                }
            } catch (const std::exception& e) {
                writer.end();
                usable = true;
                return DropError::failed(e.what());
            }
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
            remaining -= static_cast<std::int64_t>(n);
            // The pacer is told how much was just taken and gives the seconds to wait. While the
            // thread pauses it does not read, which slows the sender down.
            pause(pacer_.take(static_cast<std::int64_t>(n)));
        }
    }

    // A clipboard item from `offset`; false when the connection is to end.
    bool send(const ClipFile& item, std::int64_t offset, bool keepAlive) {
        // The length is what remains from the offset: an item of 1000 bytes asked for from 400
        // announces 600. The status is 200 for a continued download too.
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
            // Armed again for each chunk, so a long download may go on as long as every single
            // chunk gets through in time.
            armTimer(FileServer::bodyTime);
            const int n = static_cast<int>(std::min<std::int64_t>(item.size - position, FileServer::chunk));
            const auto bytes = item.read ? item.read(position, n) : std::nullopt;
            // The head has already promised the length, so an error can no longer be reported.
            // Cutting the connection leaves the body short, and the client can tell that it is
            // incomplete.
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
        // Replaces the last chunk's body limit with the wait for the next request.
        waitForNextHead();
        return true;
    }

    // The next head's wait starts once an answer is out.
    void waitForNextHead() {
        armTimer(FileServer::nextHeadTime);
        headTimerArmed_ = true;
    }

    void finish() {
        // Only the first call does the work, so the owner is told once.
        if (done_.exchange(true)) return;
        timer_.cancel();
        cancel();
        // The slot is given up before the owner hears of the end, not whenever the last reference
        // to the connection goes.
        slot_.reset();
        common::bindWeak(server_, &Owner::finished)(this);
    }

    std::weak_ptr<Owner> server_;
    // Open for the whole life of the object, so cancel() can use it from another thread at any
    // time.
    const int fd_;
    ssl_ctx_st* const ctx_;  // the owner's; used only while the owner is held
    std::unique_ptr<common::Sequence> ownTimers_;  // none for a plain connection
    // Refers to *ownTimers_ or to the caller's runner. It must stay declared after ownTimers_,
    // since members are initialised in the order of their declaration.
    common::TaskRunner& timers_;
    common::SequenceChecker onTimers_{common::SequenceChecker::detached};  // what runs on timers_
    FilePacer& pacer_;
    // Used by the serving thread alone until the destructor; cancel() works on fd_ and leaves this
    // untouched.
    common::ossl::Ssl ssl_;
    // Bytes received but not yet used. It is kept from one request to the next, because a read may
    // bring in more than the current request.
    common::Bytes buffer_;
    // Empty until the handshake is done; without a value the client counts as not paired.
    std::optional<std::string> fingerprint_;
    common::Timer timer_;
    std::unique_ptr<ConnectionGate::Slot> slot_;  // the connection's thread only, once started
    std::atomic<bool> done_{false};
    // Counts the requests that handle() took up. The first marks the slot as busy, and later heads
    // get nextHeadTime.
    int requests_ = 0;
    bool headTimerArmed_ = false;  // the next receive of a head keeps the running wait
    std::mutex waitLock_;
    std::condition_variable waitCV_;
    // Guarded by waitLock_; once true it stays true.
    bool cancelled_ = false;
    // Plain connections (fuzzing) only.
    std::function<void(std::optional<common::Duration>)> passTime_;
    std::optional<std::string> plainFingerprint_;
    bool outlivedIdleLimits_ = false;
};

}  // namespace

FileConnection::Owner::~Owner() = default;

std::shared_ptr<FileConnection> FileConnection::make(int fd, ssl_ctx_st* ctx, std::weak_ptr<Owner> owner,
                                                     common::Scheduler& scheduler, FilePacer& pacer) {
    // Must be created as a shared object, because start() and the timers take shared and weak
    // references to it.
    return std::make_shared<Connection>(std::move(owner), fd, ctx, scheduler, pacer);
}

std::shared_ptr<FileConnection> FileConnection::makePlainForTesting(
    int fd, std::string fingerprint, std::weak_ptr<Owner> owner, common::TaskRunner& timers, FilePacer& pacer,
    std::function<void(std::optional<common::Duration>)> passTime) {
    // passTime_ is also what marks a connection as plain. Without it the code would take the TLS
    // path with a null context.
    if (!passTime) throw std::invalid_argument("a plain file connection needs its passTime");
    return std::make_shared<Connection>(std::move(owner), fd, std::move(fingerprint), timers, pacer,
                                        std::move(passTime));
}

}  // namespace tolvane
