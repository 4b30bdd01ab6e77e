/*
 * Drives one TLS connection for tests over a blocking socket. The constructor connects and shakes
 * hands, and a failure on the way only leaves the connection marked as not connected, which later
 * calls check. Received bytes collect in one buffer that fill() extends; read() cuts answers off
 * its front, and closedByServer() drains the stream into it.
 */
#include "HostCore/Clipboard/testing/FileTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Ossl.h"

namespace tolvane::testing {

namespace ossl = common::ossl;

struct FileTestConnection::Impl {
    int fd = -1;
    ossl::SslCtx ctx;
    ossl::Ssl ssl;
    bool connected = false;
    // The SSL object goes first because it still refers to the descriptor. SSL_set_fd leaves
    // closing the descriptor to the caller, so it is closed here, once.
    ~Impl() {
        ssl.reset();
        if (fd >= 0) ::close(fd);
    }
};

FileTestConnection::FileTestConnection(std::uint16_t port, const ClientIdentity* identity,
                                       std::chrono::milliseconds timeout, const char* source)
    : impl_(std::make_unique<Impl>()) {
    impl_->fd = openFrom(source, port, timeout);
    if (impl_->fd < 0) return;
    impl_->ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(impl_->ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(impl_->ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Without an identity the client simply has no certificate to present, and the handshake goes
    // ahead from its side.
    if (identity) {
        ossl::Bio bio = ossl::memoryBio(identity->certPEM.data(), identity->certPEM.size());
        ossl::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        SSL_CTX_use_certificate(impl_->ctx.get(), cert.get());
        SSL_CTX_use_PrivateKey(impl_->ctx.get(), identity->key.get());
    }
    impl_->ssl.reset(SSL_new(impl_->ctx.get()));
    SSL_set_fd(impl_->ssl.get(), impl_->fd);
    // Under TLS 1.3 the client can finish before the server has judged its certificate, so a
    // refusal may show only at a later read.
    if (SSL_connect(impl_->ssl.get()) != 1) {
        ERR_clear_error();
        return;
    }
    impl_->connected = true;
}

FileTestConnection::~FileTestConnection() = default;

bool FileTestConnection::connected() const { return impl_->connected; }

bool FileTestConnection::send(std::string_view bytes) {
    if (!impl_->connected) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // SSL_write may take fewer bytes than offered, so the loop goes on from the count already
        // sent.
        const int n = SSL_write(impl_->ssl.get(), bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool FileTestConnection::fill() {
    // Returns false both on a timeout and at the end of the stream; only eof_ tells them apart,
    // and once set it stops further reads.
    if (!impl_->connected || eof_) return false;
    char chunk[65536];
    const int n = SSL_read(impl_->ssl.get(), chunk, sizeof chunk);
    if (n <= 0) {
        // Must run before the error queue is cleared, since SSL_get_error looks at that queue.
        const int e = SSL_get_error(impl_->ssl.get(), n);
        // A timeout shows as a syscall error with EAGAIN; anything else is the end.
        if (!(e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) eof_ = true;
        ERR_clear_error();
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<Answer> FileTestConnection::read() {
    for (;;) {
        const auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (!fill()) return std::nullopt;
            continue;
        }
        // Only the head is parsed here, blank line included. On failure the buffer stays as it is.
        auto answer = parseAnswer(std::string_view(buffer_).substr(0, end + 4));
        if (!answer) return std::nullopt;
        if (answer->status == 100) {
            sawContinue_ = true;
            buffer_.erase(0, end + 4);
            continue;
        }
        const auto it = answer->headers.find("Content-Length");
        const std::size_t length = it == answer->headers.end() ? 0 : std::stoull(it->second);
        // With the blank line found at 50 and a Content-Length of 2, the body starts at 54 and the
        // buffer must hold 56 bytes. Bytes beyond that belong to the next answer and stay
        // buffered.
        while (buffer_.size() < end + 4 + length) {
            if (!fill()) return std::nullopt;
        }
        answer->body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return answer;
    }
}

bool FileTestConnection::closedByServer() {
    // The loop also ends on a timeout, which leaves eof_ false.
    while (fill()) {
    }
    return eof_;
}

}  // namespace tolvane::testing
