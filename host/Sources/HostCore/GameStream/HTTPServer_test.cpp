#include "HostCore/GameStream/HTTPServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "HostCore/Core/ListenSocket.h"
#include "HostCore/Core/ServerIdentity.h"
#include "HostCore/Core/X509.h"
#include "HostCore/Core/testing/ConnectionFlood.h"
#include "HostCore/Core/testing/FailingEventfd.h"
#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "HostCore/GameStream/testing/RequestCrowd.h"
#include "Platform/sim/SimServiceAdvertiser.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::parseAnswer;

using common::testing::waitFor;

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A server on a free port with a local problem registry and a manual clock.
struct HTTPServerFixture {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    HostProblems problems{clock};
    std::shared_ptr<platform::SimServiceAdvertiser> advertiser = std::make_shared<platform::SimServiceAdvertiser>();

    HTTPServer::Options options() {
        HTTPServer::Options o;
        o.scheduler = &scheduler;
        o.problems = &problems;
        o.advertiser = advertiser;
        o.ownerLookup = [](std::uint16_t, HostError::Transport) { return PortOwner{4242, "squatter"}; };
        return o;
    }
};

// A TLS server's identity and a client it knows as paired, for crowd tests.
struct PairedClient {
    common::testing::TempDir dir;
    const ServerIdentity identity{dir.path(), true};
    const testing::ClientIdentity client = testing::ClientIdentity::generate();
    HostProblems problems;

    // Held by value: a connection's thread may still ask after the test's
    // stack is gone.
    HTTPServer::Options options() {
        HTTPServer::Options o;
        o.problems = &problems;
        o.isPaired = [paired = client.fingerprint()](common::ByteView der) { return X509::fingerprint(der) == paired; };
        return o;
    }

    // Asks `path` from `source` over TLS: whether the answer came within
    // `timeout`; else a failure that says how far the exchange got.
    bool served(std::uint16_t port, const std::string& path, std::chrono::milliseconds timeout,
                const char* source = "127.0.0.1") const {
        const auto started = std::chrono::steady_clock::now();
        const auto e = exchange(port, "GET " + path + " HTTP/1.1\r\n\r\n", true, &client, timeout, source);
        if (e.received.find("you asked for " + path) != std::string::npos) return true;
        ADD_FAILURE() << path << " from " << source << " (connected " << e.connected << ", handshake " << e.handshake
                      << ", closed " << e.closedByServer << ", after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               started)
                             .count()
                      << " ms) got: " << e.received;
        return false;
    }
};

// Records every request and answers with its path.
struct Recorder {
    std::mutex mutex;
    std::vector<HTTPRequest> requests;
    HTTPServer::Handler handler() {
        return [this](HTTPRequest r, HTTPServer::Reply reply) {
            const std::string path = r.path;
            {
                std::lock_guard lock(mutex);
                requests.push_back(std::move(r));
            }
            reply(HTTPResponse::text("you asked for " + path));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

TEST(HTTPServer, AnswersOneRequestAndCloses) {
    HTTPServerFixture f;
    Recorder rec;
    HTTPServer server(0, nullptr, "http:test", std::nullopt, rec.handler(), f.options());
    server.start();
    ASSERT_EQ(server.listenerState().kind(), ListenerWatch::State::Kind::ready);
    ASSERT_NE(server.boundPort(), 0);

    const auto e = exchange(server.boundPort(),
                            "POST /a%20b?x=1&y HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, nullptr);
    EXPECT_TRUE(e.closedByServer);
    EXPECT_EQ(e.received,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
              "Connection: close\r\n\r\nyou asked for /a b");
    ASSERT_EQ(rec.count(), 1u);
    const HTTPRequest& r = rec.requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/a b");
    EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"x", "1"}, {"y", ""}}));
    EXPECT_EQ(common::toString(r.body), "hello");
    EXPECT_FALSE(r.isTLS);
    EXPECT_EQ(r.localIP, "127.0.0.1");
    EXPECT_EQ(r.remoteIP, "127.0.0.1");
    EXPECT_FALSE(r.peerCertDER);
    EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
}

TEST(HTTPServer, RequestsInPiecesAndBadRequests) {
    HTTPServerFixture f;
    Recorder rec;
    HTTPServer server(0, nullptr, "http:test", std::nullopt, rec.handler(), f.options());
    server.start();

    // The head one byte at a time, then the body in two parts.
    const int fd = connectTo(server.boundPort());
    const std::string head = "GET /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    for (const char c : head) ASSERT_EQ(::send(fd, &c, 1, 0), 1);
    ASSERT_EQ(::send(fd, "12345", 5, 0), 5);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rec.count(), 0u);
    ASSERT_EQ(::send(fd, "67890", 5, 0), 5);
    EXPECT_NE(readAll(fd).find("you asked for /slow"), std::string::npos);
    ::close(fd);
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_EQ(common::toString(rec.requests[0].body), "1234567890");

    const std::string bad =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
        "Connection: close\r\n\r\nbad request";
    const std::string refused[] = {
        "GET\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "GET / HTTP/1.1\r\nX: " + std::string(17000, 'x') + "\r\n\r\n",
        std::string(20000, 'x'),
    };
    for (const auto& request : refused) {
        EXPECT_EQ(exchange(server.boundPort(), request, false, nullptr).received, bad) << request.substr(0, 40);
    }
    EXPECT_EQ(rec.count(), 1u);

    // A client that gives up half-way gets nothing and frees its slot.
    const auto e = exchange(server.boundPort(), "GET /half HTTP/1.1\r\n", false, nullptr, 200ms);
    EXPECT_EQ(e.received, "");
    EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
}

// True when the server has closed `fd` (end of input or reset), after any
// answer it sent.
bool closedByServer(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[512];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    return n == 0 || errno != EAGAIN;
}

std::string source(int i) { return "127.0.0." + std::to_string(i); }

// Many idle connections from one address, then a request from another: the
// request is answered within a second, plain and over TLS.
TEST(HTTPServer, IdleConnectionsFromOneAddressDoNotShutOthersOut) {
    common::testing::TempDir dir;
    const ServerIdentity identity(dir.path(), true);
    const auto client = testing::ClientIdentity::generate();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        HTTPServerFixture f;
        Recorder rec;
        HTTPServer server(0, tls ? &identity : nullptr, "http:test", std::nullopt, rec.handler(), f.options());
        server.start();
        std::vector<int> idle;
        for (int i = 0; i < 150; ++i) {
            idle.push_back(testing::openFrom("127.0.0.1", server.boundPort()));
            ASSERT_GE(idle.back(), 0);
        }
        ASSERT_TRUE(waitFor([&] { return server.openConnections() <= 8; }));
        const auto e = exchange(server.boundPort(), "GET /pair HTTP/1.1\r\n\r\n", tls, &client, 1000ms, "127.0.0.2");
        EXPECT_NE(e.received.find("you asked for /pair"), std::string::npos);
        // Past its allowance the address's newcomers were turned away.
        EXPECT_TRUE(closedByServer(idle.back()));
        for (const int fd : idle) ::close(fd);
        EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
    }
}

TEST(HTTPServer, AFullServerDropsItsOldestIdleConnectionForANewcomer) {
    common::testing::TempDir dir;
    const ServerIdentity identity(dir.path(), true);
    const auto client = testing::ClientIdentity::generate();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        HTTPServerFixture f;
        Recorder rec;
        HTTPServer server(0, tls ? &identity : nullptr, "http:test", std::nullopt, rec.handler(), f.options());
        server.start();
        // Sixteen addresses with four idle connections each fill the server
        // (on TLS they never start a handshake).
        std::vector<int> idle;
        for (int a = 2; a < 18; ++a) {
            for (int i = 0; i < 4; ++i) {
                idle.push_back(testing::openFrom(source(a).c_str(), server.boundPort()));
                ASSERT_GE(idle.back(), 0);
            }
            ASSERT_TRUE(waitFor([&] { return server.openConnections() == (a - 1) * 4; }));
        }
        f.clock.advance(1s);  // past the newest connections' grace
        const auto e =
            exchange(server.boundPort(), "GET /launch HTTP/1.1\r\n\r\n", tls, &client, 1000ms, "127.0.0.20");
        EXPECT_NE(e.received.find("you asked for /launch"), std::string::npos);
        EXPECT_TRUE(closedByServer(idle.front()));
        for (const int fd : idle) ::close(fd);
        EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
    }
}

// 64 addresses keep eight connections each open and reopen them as soon
// as the server closes them, half idle, half stalled in their TLS
// handshake; a paired client's requests still get through, each within a
// second, from IPv4 and from IPv6.
TEST(HTTPServer, APairedClientIsServedThroughAChurningCrowd) {
    PairedClient paired;
    Recorder rec;
    HTTPServer server(0, &paired.identity, "https:test", std::nullopt, rec.handler(), paired.options());
    server.start();
    ASSERT_NE(server.boundPort(), 0);

    const int probe = testing::openFrom("::1", server.boundPort());
    const bool ipv6 = probe >= 0;
    if (ipv6) ::close(probe);
    // The client was there before the crowd (it streams).
    ASSERT_TRUE(paired.served(server.boundPort(), "/serverinfo", 1000ms));
    testing::ConnectionFlood::Options crowd;
    crowd.port = server.boundPort();
    testing::ConnectionFlood flood(crowd);
    ASSERT_TRUE(waitFor([&] { return server.openConnections() >= HTTPServer::maxConnections - 8; }));
    // An address the server has not seen a paired certificate from (the
    // IPv6 one) is a stranger until its handshake ends: it takes an idle
    // connection's place only once that is past its grace, and the crowd's
    // first connections have just been made.
    std::this_thread::sleep_for(ConnectionLimits{}.grace + 50ms);

    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string path = i % 2 ? "/cancel" : "/launch";
        const char* source = ipv6 && i % 4 == 3 ? "::1" : "127.0.0.1";
        answered += paired.served(server.boundPort(), path, 1000ms, source) ? 1 : 0;
    }
    EXPECT_EQ(answered, 20);
    // The crowd was there all along: the server stayed nearly full and
    // kept closing its connections.
    EXPECT_GE(server.openConnections(), HTTPServer::maxConnections / 2);
    const auto closedBefore = flood.closedByServer();
    EXPECT_TRUE(waitFor([&] { return flood.closedByServer() > closedBefore + 64; }));
    flood.stop();
    if (!ipv6) GTEST_SKIP() << "no IPv6 loopback here; the IPv4 requests were served";
}

// 40 addresses keep eight connections each that finish their TLS handshake
// with a certificate of their own, send a whole request, never read the
// answer and are opened again once the server closes them. A paired client
// that was not there before gets every request through, launches (which
// take a while to answer) included.
TEST(HTTPServer, APairedClientIsServedThroughACrowdOfWholeRequests) {
    PairedClient paired;
    auto strangersAnswered = std::make_shared<std::atomic<int>>(0);
    HTTPServer server(
        0, &paired.identity, "https:test", std::nullopt,
        [known = paired.client.fingerprint(), strangersAnswered](HTTPRequest r, HTTPServer::Reply reply) {
            if (r.path == "/launch") std::this_thread::sleep_for(300ms);  // a session starting
            if (r.peerCertDER && X509::fingerprint(*r.peerCertDER) != known) ++*strangersAnswered;
            reply(HTTPResponse::text("you asked for " + r.path));
        },
        paired.options());
    server.start();
    ASSERT_NE(server.boundPort(), 0);

    testing::RequestCrowd::Options crowdOptions;
    crowdOptions.port = server.boundPort();
    testing::RequestCrowd crowd(crowdOptions);
    const auto everyone = std::uint64_t(crowdOptions.addresses * crowdOptions.perAddress);
    ASSERT_TRUE(waitFor([&] { return crowd.requests() >= everyone; }, 20s));
    ASSERT_TRUE(waitFor([&] { return server.openConnections() >= HTTPServer::maxConnections - 8; }));

    const auto ask = [&](const std::string& path, std::chrono::milliseconds timeout) {
        return paired.served(server.boundPort(), path, timeout);
    };
    int answered = 0;
    for (int i = 0; i < 20; ++i) answered += ask(i % 2 ? "/serverinfo" : "/applist", 1000ms) ? 1 : 0;
    EXPECT_EQ(answered, 20);
    int launched = 0;
    for (int i = 0; i < 5; ++i) launched += ask("/launch", 2000ms) ? 1 : 0;
    EXPECT_EQ(launched, 5);

    // The crowd was there all along: its requests kept coming and being
    // answered, and the server kept closing its connections. (The crowd
    // sees a close only at its next probe and opens the connection again in
    // a later pass, so new requests can come from connections closed
    // before: each count is waited for on its own.)
    const auto requestsBefore = crowd.requests();
    const auto closedBefore = crowd.closedByServer();
    EXPECT_TRUE(waitFor([&] { return crowd.requests() > requestsBefore + 64; }));
    EXPECT_TRUE(waitFor([&] { return crowd.closedByServer() > closedBefore; }));
    EXPECT_GT(strangersAnswered->load(), int(everyone));
    crowd.stop();
}

TEST(HTTPServer, WhenEveryPlaceHoldsARequestTheNewcomerGets503) {
    HTTPServerFixture f;
    std::mutex mutex;
    std::vector<HTTPServer::Reply> held;
    HTTPServer server(
        0, nullptr, "http:test", std::nullopt,
        [&](HTTPRequest, HTTPServer::Reply reply) {
            std::lock_guard lock(mutex);
            held.push_back(std::move(reply));
        },
        f.options());
    server.start();
    std::vector<std::future<testing::Exchange>> waiting;
    // One after the other: each request gives its allowance back once whole.
    for (std::size_t i = 0; i < 8; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] {
            return exchange(server.boundPort(), "GET /pin HTTP/1.1\r\n\r\n", false, nullptr);
        }));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(mutex);
            return held.size() == i + 1;
        }));
    }
    const auto made = server.connectionsMade();
    EXPECT_EQ(made, 8u);
    const auto refused = exchange(server.boundPort(), "GET /more HTTP/1.1\r\n\r\n", false, nullptr, 1000ms);
    const auto answer = parseAnswer(refused.received);
    ASSERT_TRUE(answer) << refused.received;
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->reason, "Service Unavailable");
    EXPECT_EQ(server.connectionsMade(), made);  // the refused one was never made
    // Another address still gets in.
    waiting.push_back(std::async(std::launch::async, [&] {
        return exchange(server.boundPort(), "GET /x HTTP/1.1\r\n\r\n", false, nullptr, 5000ms, "127.0.0.2");
    }));
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return held.size() == 9;
    }));
    {
        std::lock_guard lock(mutex);
        for (auto& reply : held) reply(HTTPResponse::text("done"));
        held.clear();
    }
    for (auto& w : waiting) EXPECT_NE(w.get().received.find("done"), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
}

TEST(HTTPServer, SilentConnectionsAndStalledHandshakesEndAfterThreeSeconds) {
    common::testing::TempDir dir;
    const ServerIdentity identity(dir.path(), true);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        HTTPServerFixture f;
        Recorder rec;
        HTTPServer server(0, tls ? &identity : nullptr, "http:test", std::nullopt, rec.handler(), f.options());
        server.start();
        const int silent = testing::openFrom("127.0.0.1", server.boundPort());
        const int talking = testing::openFrom("127.0.0.1", server.boundPort());
        // One byte is a start for plain HTTP; on TLS only a finished
        // handshake is, so a client that stalls in it goes too.
        ASSERT_EQ(::send(talking, tls ? "\x16" : "G", 1, 0), 1);
        ASSERT_TRUE(waitFor([&] { return server.openConnections() == 2; }));
        std::this_thread::sleep_for(50ms);  // let the byte reach the server's thread
        f.clock.advance(3s);
        EXPECT_TRUE(closedByServer(silent));
        if (tls) {
            EXPECT_TRUE(closedByServer(talking));
        } else {
            EXPECT_TRUE(waitFor([&] { return server.openConnections() == 1; }));
            f.clock.advance(7s);  // the whole request's 10 s
            EXPECT_TRUE(closedByServer(talking));
        }
        ::close(silent);
        ::close(talking);
        EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
    }
}

TEST(HTTPServer, ReadTimeoutCoversTheRequestButNotTheHandler) {
    HTTPServerFixture f;
    std::mutex mutex;
    std::vector<HTTPServer::Reply> held;
    HTTPServer server(
        0, nullptr, "http:test", std::nullopt,
        [&](HTTPRequest, HTTPServer::Reply reply) {
            std::lock_guard lock(mutex);
            held.push_back(std::move(reply));
        },
        f.options());
    server.start();

    // A request that stops after its first byte: disconnected after 10 s.
    // Both the opening limit and the request's timer are set before the first
    // byte; the byte ends the opening limit.
    const int silent = connectTo(server.boundPort());
    ASSERT_TRUE(waitFor([&] { return f.scheduler.pending() == 2; }));
    ASSERT_EQ(::send(silent, "G", 1, 0), 1);
    ASSERT_TRUE(waitFor([&] { return f.scheduler.pending() == 1; }));
    f.clock.advance(9s);
    EXPECT_EQ(server.openConnections(), 1);
    f.clock.advance(1s);
    EXPECT_EQ(readAll(silent), "");
    ::close(silent);
    EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));

    // A handler that takes its time is not cut off.
    auto answer = std::async(std::launch::async, [&] {
        return exchange(server.boundPort(), "GET /launch HTTP/1.1\r\n\r\n", false, nullptr);
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return held.size() == 1;
    }));
    f.clock.advance(60s);
    {
        std::lock_guard lock(mutex);
        std::thread([reply = held[0]] { reply(HTTPResponse::xml("<root/>")); }).join();
        held[0](HTTPResponse::text("second reply ignored"));
    }
    const auto e = answer.get();
    EXPECT_TRUE(e.received.ends_with("\r\n\r\n<root/>")) << e.received;
    {
        std::lock_guard lock(mutex);
        held.clear();
    }
    EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
}

TEST(HTTPServer, DroppedReplyClosesTheConnection) {
    HTTPServerFixture f;
    HTTPServer server(0, nullptr, "http:test", std::nullopt, [](HTTPRequest, HTTPServer::Reply) {}, f.options());
    server.start();
    const auto e = exchange(server.boundPort(), "GET / HTTP/1.1\r\n\r\n", false, nullptr);
    EXPECT_TRUE(e.closedByServer);
    EXPECT_EQ(e.received, "");
    EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
}

TEST(HTTPServer, TlsRequiresAClientCertificateButAcceptsAnyone) {
    common::testing::TempDir dir;
    const ServerIdentity identity(dir.path(), true);
    HTTPServerFixture f;
    Recorder rec;
    HTTPServer server(0, &identity, "https:test", std::nullopt, rec.handler(), f.options());
    ASSERT_TRUE(server.isTLS());
    server.start();
    ASSERT_EQ(server.listenerState().kind(), ListenerWatch::State::Kind::ready);

    Log::Capture log;
    const auto anonymous = exchange(server.boundPort(), "GET /x HTTP/1.1\r\n\r\n", true, nullptr);
    EXPECT_FALSE(anonymous.handshake && anonymous.received.size() > 0);
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_TRUE(waitFor([&] { return log.count("WARN [http] https:test connection failed: ") == 1; }));

    const auto client = testing::ClientIdentity::generate();
    const auto e = exchange(server.boundPort(), "GET /x HTTP/1.1\r\n\r\n", true, &client);
    EXPECT_NE(e.received.find("you asked for /x"), std::string::npos);
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_TRUE(rec.requests[0].isTLS);
    EXPECT_EQ(rec.requests[0].peerCertDER, client.certDER);
    EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
}

TEST(HTTPServer, FailedHandshakesLogOneLineWithACountPerMinute) {
    common::testing::TempDir dir;
    const ServerIdentity identity(dir.path(), true);
    HTTPServerFixture f;
    Recorder rec;
    HTTPServer server(0, &identity, "https:test", std::nullopt, rec.handler(), f.options());
    server.start();
    Log::Capture log;
    // From five addresses: one address would soon be held to its allowance.
    for (int i = 0; i < 5; ++i) {
        exchange(server.boundPort(), "GET / HTTP/1.1\r\n\r\n", true, nullptr, 2000ms, source(2 + i).c_str());
    }
    ASSERT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
    EXPECT_EQ(log.count("WARN [http] https:test connection failed: "), 1u);
    f.clock.advance(60s);
    exchange(server.boundPort(), "GET / HTTP/1.1\r\n\r\n", true, nullptr, 2000ms);
    EXPECT_TRUE(waitFor([&] { return log.count("WARN [http] https:test connection failed: ") == 2; }));
    EXPECT_EQ(log.count("certificate (and 4 more since the last such line)"), 1u);
}

TEST(HTTPServer, BusyPortIsReportedAndTakenOnceFree) {
    // Hold a port the way another program would.
    const int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin6_port);

    HTTPServerFixture f;
    Recorder rec;
    Log::Capture log;
    HTTPServer server(port, nullptr, "http:" + std::to_string(port), "Studio", rec.handler(), f.options());
    server.start();  // does not throw
    const auto state = server.listenerState();
    ASSERT_EQ(state.kind(), ListenerWatch::State::Kind::failed);
    EXPECT_EQ(state.error()->kind(), HostError::Kind::portInUse);
    ASSERT_TRUE(f.problems.error(HostProblems::portKey(port, HostError::Transport::tcp)));
    EXPECT_EQ(f.problems.error(HostProblems::portKey(port, HostError::Transport::tcp))->owner()->name, "squatter");
    EXPECT_TRUE(log.contains("ERROR [http] http:" + std::to_string(port) + " waiting: Address already in use"));
    EXPECT_TRUE(f.advertiser->active().empty());

    // The retries run on the server's sequence: once a retry has found the
    // port still busy, the next one is set.
    f.clock.advance(HTTPServer::busyRetryDelay);
    ASSERT_TRUE(waitFor([&] { return f.scheduler.pending() == 1; }));
    EXPECT_EQ(log.count("waiting:"), 1u);  // still busy: no second report

    ::close(blocker);
    f.clock.advance(HTTPServer::busyRetryDelay);
    ASSERT_TRUE(waitFor([&] { return server.listenerState().kind() == ListenerWatch::State::Kind::ready; }));
    EXPECT_FALSE(f.problems.error(HostProblems::portKey(port, HostError::Transport::tcp)));
    EXPECT_TRUE(log.contains("info [http] http:" + std::to_string(port) + " listening"));
    EXPECT_EQ(f.advertiser->calls(),
              std::vector<std::string>{"advertise Studio _nvstream._tcp " + std::to_string(port)});
    EXPECT_NE(exchange(port, "GET /ok HTTP/1.1\r\n\r\n", false, nullptr).received.find("/ok"), std::string::npos);

    server.stop();
    EXPECT_TRUE(f.advertiser->active().empty());
    EXPECT_EQ(server.listenerState().kind(), ListenerWatch::State::Kind::starting);
}

TEST(HTTPServer, FailedListenerIsRecreatedEveryThreeSecondsUntilStopped) {
    HTTPServerFixture f;
    auto options = f.options();
    options.bindAddress = "198.51.100.7";  // a documentation address, not this machine's
    Recorder rec;
    Log::Capture log;
    HTTPServer server(0, nullptr, "http:test", std::nullopt, rec.handler(), options);
    server.start();
    ASSERT_EQ(server.listenerState().kind(), ListenerWatch::State::Kind::failed);
    EXPECT_EQ(server.listenerState().error()->kind(), HostError::Kind::listenFailed);
    EXPECT_TRUE(f.problems.error("tcp:0"));
    EXPECT_EQ(log.count("ERROR [http] http:test failed: "), 1u);
    EXPECT_EQ(log.count(" Trying again in 3 s."), 1u);

    f.clock.advance(2900ms);
    EXPECT_EQ(log.count("failed: "), 1u);
    f.clock.advance(100ms);
    EXPECT_TRUE(waitFor([&] { return log.count("failed: ") == 2u; }));

    server.stop();
    EXPECT_FALSE(f.problems.error("tcp:0"));
    f.clock.advance(10s);
    EXPECT_EQ(log.count("failed: "), 2u);
    EXPECT_EQ(f.scheduler.pending(), 0u);
}

// A loopback port that was free a moment ago.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return made ? ntohs(a.sin_port) : 0;
}

// The socket is bound and listening, then its accept loop cannot start (no
// descriptor left for the loop's wake): the port is given back at once
// rather than held with nobody taking connections, the failure is reported,
// and the listener is made again.
TEST(HTTPServer, AnAcceptLoopThatCannotStartGivesItsPortBackAndIsTriedAgain) {
    HTTPServerFixture f;
    auto options = f.options();
    options.bindAddress = "127.0.0.1";
    const std::uint16_t port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    Recorder rec;
    Log::Capture log;
    HTTPServer server(port, nullptr, "http:test", "Studio", rec.handler(), options);

    testing::failNextEventfd = true;
    server.start();  // does not throw
    EXPECT_FALSE(testing::failNextEventfd);
    EXPECT_EQ(server.boundPort(), 0);
    ASSERT_EQ(server.listenerState().kind(), ListenerWatch::State::Kind::failed);
    EXPECT_TRUE(f.problems.error(HostProblems::portKey(port, HostError::Transport::tcp)));
    EXPECT_EQ(log.count("ERROR [http] http:test failed: "), 1u);
    EXPECT_FALSE(log.contains("listening"));
    EXPECT_TRUE(f.advertiser->active().empty());
    const int held = connectTo(port);
    EXPECT_LT(held, 0) << "the port is still listening";
    if (held >= 0) ::close(held);

    f.clock.advance(HTTPServer::retryDelay);
    ASSERT_TRUE(waitFor([&] { return server.listenerState().kind() == ListenerWatch::State::Kind::ready; }));
    EXPECT_EQ(server.boundPort(), port);
    EXPECT_FALSE(f.problems.error(HostProblems::portKey(port, HostError::Transport::tcp)));
    EXPECT_EQ(f.advertiser->active().size(), 1u);
    EXPECT_NE(exchange(port, "GET /ok HTTP/1.1\r\n\r\n", false, nullptr).received.find("/ok"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
