/*
 * Splits a range of loopback source addresses among threads, each of which loops over connections
 * of its own. A slot without a socket is opened, taken through the TLS handshake and sent the
 * request; an open one is probed later to learn whether the peer has closed it, and a closed one
 * is opened again on the next pass. The threads change nothing in common but two atomic counters.
 * They look at the atomic stop flag between connections, so stop() waits for the step in progress
 * before its joins return.
 */
#include "HostCore/GameStream/testing/RequestCrowd.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "common/Ossl.h"

namespace tolvane::testing {

namespace ossl = common::ossl;
using namespace std::chrono_literals;

namespace {

// After its request, a connection is asked every so often, by one byte
// that the server drops unread, whether the server has closed it.
constexpr auto kFirstProbe = 100ms;
constexpr auto kProbeEvery = 50ms;

ossl::SslCtx strangerContext() {
    // Any certificate will do: the server takes it and pairs it with nobody.
    static const ClientIdentity stranger = ClientIdentity::generate("Stranger");
    ossl::SslCtx ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    ossl::Bio bio = ossl::memoryBio(stranger.certPEM.data(), stranger.certPEM.size());
    ossl::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    SSL_CTX_use_certificate(ctx.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), stranger.key.get());
    return ctx;
}

}  // namespace

RequestCrowd::RequestCrowd(Options options) : options_(std::move(options)) {
    strangerContext();  // the certificate is made once, before the threads
    const int threads = std::max(1, options_.threads);
    // Rounded up so that no address is left over: 10 addresses on 4 threads give 3, so the ranges
    // are 0-3, 3-6, 6-9 and 9-10. With fewer addresses than threads it is 1, and fewer threads
    // start.
    const int per = (options_.addresses + threads - 1) / threads;
    for (int first = 0; first < options_.addresses; first += per) {
        threads_.emplace_back([this, first, last = std::min(options_.addresses, first + per)] { run(first, last); });
    }
}

RequestCrowd::~RequestCrowd() { stop(); }

void RequestCrowd::stop() {
    stopping_ = true;
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void RequestCrowd::run(int first, int last) {
    using Clock = std::chrono::steady_clock;
    struct Conn {
        std::string source;
        int fd = -1;
        ossl::Ssl ssl;
        Clock::time_point nextProbe{};
    };
    const ossl::SslCtx ctx = strangerContext();
    std::vector<Conn> conns;
    for (int a = first; a < last; ++a) {
        for (int i = 0; i < options_.perAddress; ++i) {
            conns.push_back({"127.0.0." + std::to_string(options_.firstAddress + a), -1, {}, {}});
        }
    }
    // The SSL object does not own a descriptor set by SSL_set_fd, so the socket is closed
    // separately. The -1 marks the slot for reopening.
    auto closeConn = [](Conn& c) {
        c.ssl.reset();
        ::close(c.fd);
        c.fd = -1;
    };
    while (!stopping_) {
        for (auto& c : conns) {
            if (stopping_) break;
            if (c.fd < 0) {
                c.fd = openFrom(c.source.c_str(), options_.port, 1000ms);
                if (c.fd < 0) continue;
                c.ssl.reset(SSL_new(ctx.get()));
                SSL_set_fd(c.ssl.get(), c.fd);
                if (SSL_connect(c.ssl.get()) != 1 ||
                    SSL_write(c.ssl.get(), options_.request.data(), static_cast<int>(options_.request.size())) <= 0) {
                    // OpenSSL keeps its error queue per thread, so this failure's entries would
                    // otherwise linger into the thread's next connections.
                    ERR_clear_error();
                    closeConn(c);
                    continue;
                }
                ++requests_;
                ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
                c.nextProbe = Clock::now() + kFirstProbe;
                continue;
            }
            if (Clock::now() < c.nextProbe) continue;
            c.nextProbe = Clock::now() + kProbeEvery;
            const char probe = 0;
            // Sent on the bare socket, past TLS. A send to a closed peer can still succeed once
            // and fail only after the reset arrives, hence the repeated probes. EAGAIN means a
            // full send buffer, not a closed connection, and MSG_NOSIGNAL keeps a broken pipe from
            // ending the process.
            if (::send(c.fd, &probe, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                closeConn(c);
                ++closed_;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    // Connections closed here are the crowd's own doing and do not count in closed_.
    for (auto& c : conns) {
        if (c.fd >= 0) closeConn(c);
    }
}

}  // namespace tolvane::testing
