/*
 * Checks the RTSP parser and formatter on plain text, then drives a running server through real
 * loopback sockets. Two kinds of time are in play: waits on sockets and on the server's thread use
 * real time, while the server's timers follow a manual clock that moves when a test advances it. A
 * test therefore first lets the server take in a connection, often through a short quiet wait, and
 * then advances the clock. The handler runs on the server's thread, so what it records is shared
 * with the test under a mutex or as an atomic.
 */
#include "HostCore/Streaming/RTSPServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/Log.h"
#include "common/testing/LogFile.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

std::optional<RTSPRequest> parseText(std::string_view text, bool final) {
    return RTSPServer::parse(common::view(text), final);
}

// A missing result can mean "wait for more" or "no request here". The cases for a head without an
// end, a single token and a blank head pass final = true, so that waiting can't explain the
// missing request.
TEST(RTSPParse, HeadsBodiesAndWhenToWait) {
    struct Case {
        const char* name;
        std::string text;
        bool final;
        bool request;
        std::string method, target, body;
    };
    // The same bytes can differ by `final` alone: with 10 bytes announced and "abc" received, the
    // parser waits, but takes "abc" once no more can come. ANNOUNCE has a further condition:
    // "v=0\r\n" already exceeds its announced 0 bytes, yet the parser still waits because no "a="
    // has arrived.
    const Case cases[] = {
        {"crlf head", "OPTIONS rtsp://h:48010 RTSP/1.0\r\nCSeq: 2\r\n\r\n", false, true, "OPTIONS", "rtsp://h:48010",
         ""},
        {"bare lf head", "OPTIONS rtsp://h RTSP/1.0\nCSeq: 2\n\n", false, true, "OPTIONS", "rtsp://h", ""},
        {"lf crlf end", "PLAY x RTSP/1.0\nCSeq: 7\n\r\nrest", false, true, "PLAY", "x", "rest"},
        {"no end of head", "OPTIONS x RTSP/1.0\r\nCSeq: 2\r\n", true, false, "", "", ""},
        {"one token", "OPTIONS\r\n\r\n", true, false, "", "", ""},
        {"blank head", "\r\n\r\n", true, false, "", "", ""},
        {"body shorter than announced", "SETUP x RTSP/1.0\r\nContent-Length: 10\r\n\r\nabc", false, false, "", "", ""},
        {"short body taken when final", "SETUP x RTSP/1.0\r\nContent-Length: 10\r\n\r\nabc", true, true, "SETUP", "x",
         "abc"},
        {"longer body kept whole", "SETUP x RTSP/1.0\r\nContent-Length: 2\r\n\r\nabcdef", false, true, "SETUP", "x",
         "abcdef"},
        {"unreadable length counts as 0", "DESCRIBE x RTSP/1.0\r\nContent-Length: ten\r\n\r\n", false, true, "DESCRIBE",
         "x", ""},
        {"announce waits for a=", "ANNOUNCE x RTSP/1.0\r\nContent-Length: 0\r\n\r\nv=0\r\n", false, false, "", "", ""},
        {"announce with a=", "ANNOUNCE x RTSP/1.0\r\n\r\na=x:1\r\n", false, true, "ANNOUNCE", "x", "a=x:1\r\n"},
        {"announce without a= when final", "ANNOUNCE x RTSP/1.0\r\n\r\n", true, true, "ANNOUNCE", "x", ""},
        {"extra spaces", "  GET_PARAMETER   rtsp://h/x   RTSP/1.0  \r\n\r\n", false, true, "GET_PARAMETER",
         "rtsp://h/x", ""},
    };
    for (const auto& c : cases) {
        const auto r = parseText(c.text, c.final);
        // An assertion, because the fields below can't be compared when the outcome itself is
        // wrong; it ends the test at the first such case, and the name tells which one.
        ASSERT_EQ(r.has_value(), c.request) << c.name;
        if (!r) continue;
        EXPECT_EQ(r->method, c.method) << c.name;
        EXPECT_EQ(r->target, c.target) << c.name;
        EXPECT_EQ(r->body, c.body) << c.name;
        // The parser sees bytes alone, so the address has to be filled in by whoever holds the
        // connection.
        EXPECT_FALSE(r->remoteIP) << c.name;
    }
}

TEST(RTSPParse, HeadersAreLowerCasedTrimmedAndReplaced) {
    const auto r = parseText(
        "SETUP x RTSP/1.0\r\nCSeq:\t 3 \r\nX-Thing: a:b\r\nno colon here\r\nCSEQ: 4\r\nTransport:\r\n\r\n", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.at("cseq"), "4");
    EXPECT_EQ(r->cseq(), "4");
    // The value is split off at the first colon, so later colons stay in it.
    EXPECT_EQ(r->headers.at("x-thing"), "a:b");
    EXPECT_EQ(r->headers.at("transport"), "");
    // Five header lines and one without a colon give three entries: the two CSeq spellings share a
    // key, the line without a colon is dropped, and Transport stays with an empty value.
    EXPECT_EQ(r->headers.size(), 3u);
    // Two tokens are enough for a request line; the protocol version may be absent.
    EXPECT_EQ(parseText("PLAY x\r\n\r\n", false)->cseq(), "0");
}

TEST(RTSPParse, Latin1WhenNotUtf8) {
    // Byte E9 followed by a space is not valid UTF-8, so the text is read as Latin-1, where E9 is
    // U+00E9; in UTF-8 that becomes the two bytes C3 A9.
    const std::string text = "SETUP caf\xE9 RTSP/1.0\r\n\r\n";
    const auto r = parseText(text, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->target, "caf\xC3\xA9");
}

TEST(RTSPFormat, StatusCSeqHeadersAndLength) {
    RTSPRequest request;
    request.headers["cseq"] = "5";
    // With an empty body no Content-Length is written, and the extra headers keep their given
    // order after CSeq.
    EXPECT_EQ(RTSPServer::format(request, {"200 OK", {{"Public", "A B"}, {"X", "y"}}, {}}),
              "RTSP/1.0 200 OK\r\nCSeq: 5\r\nPublic: A B\r\nX: y\r\n\r\n");
    // The length counts bytes, not characters: "h" is one and the accented letter two, which makes
    // 3.
    EXPECT_EQ(RTSPServer::format(RTSPRequest{}, {"200 OK", {}, "h\xC3\xA9"}),
              "RTSP/1.0 200 OK\r\nCSeq: 0\r\nContent-Length: 3\r\n\r\nh\xC3\xA9");
}

// A raw TCP client on the loopback address.
class Client {
public:
    explicit Client(std::uint16_t port, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            // On failure connected_ stays false, which callers must check; the destructor still
            // closes the socket.
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Success means that the system completed the handshake, not that the server's thread has
        // accepted the connection yet. Tests that depend on the latter wait for openConnections()
        // or for a quiet spell.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    // The server may have closed already; without MSG_NOSIGNAL such a write could end the test
    // process with SIGPIPE.
    void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Closes the sending half alone: the server sees the end of the request, and its answer can
    // still be read.
    void finish() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the server closes; nothing when it does not close in
    // time.
    std::optional<std::string> readToEnd(std::chrono::milliseconds timeout = 3s) {
        std::string out;
        // Fixed once before the loop, so data trickling in does not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // An orderly close (0) and a reset (negative) both count as the server closing. The
            // result is then an empty string if nothing was received, as distinct from no value on
            // a timeout.
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when nothing arrives and the connection stays open for `wait`.
    bool quietFor(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // A close makes the socket readable too, so a poll result of 0 rules out both data and a
        // close.
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Sends OPTIONS with `cseq` from `source`; the answer, or nothing when the
// server did not close in time.
std::optional<std::string> askOptions(std::uint16_t port, const char* source, const std::string& cseq,
                                      std::chrono::milliseconds timeout) {
    Client c(port, source);
    // A failed bind or connect also gives nothing, so callers can't tell it from a timeout.
    if (!c.connected()) return std::nullopt;
    c.send("OPTIONS rtsp://h RTSP/1.0\r\nCSeq: " + cseq + "\r\n\r\n");
    return c.readToEnd(timeout);
}

// A started server on a free port, whose handler records each request and echoes a non-empty body
// after "got ". The clock is declared before the scheduler that is built on it.
struct ServerFixture {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<RTSPRequest> seen;
    std::unique_ptr<RTSPServer> server;

    ServerFixture() {
        server = std::make_unique<RTSPServer>(
            0,
            [this](const RTSPRequest& r) {
                {
                    std::lock_guard g(mutex);
                    seen.push_back(r);
                }
                // Counted after the request is stored, so whoever sees the new count also finds
                // the request in `seen`.
                ++calls;
                return RTSPAnswer{"200 OK", {{"Public", "OPTIONS"}}, r.body.empty() ? "" : "got " + r.body};
            },
            scheduler);
        server->start();
    }
    // The server goes first, which stops its thread while the mutex, the list and the counter that
    // the handler uses still exist.
    ~ServerFixture() { server.reset(); }
    std::uint16_t port() const { return server->port(); }
    // Returns a copy made under the lock. At least one request must have been handled, since
    // back() on an empty vector is undefined.
    RTSPRequest last() {
        std::lock_guard g(mutex);
        return seen.back();
    }
};

TEST(RTSPServer, AnswersOneRequestAndCloses) {
    ServerFixture f;
    Log::Capture log;
    Client c(f.port());
    ASSERT_TRUE(c.connected());
    c.send("OPTIONS rtsp://127.0.0.1:48010 RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS x RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    // Whatever follows the head is the body (here a second request, which
    // is never answered on its own).
    EXPECT_EQ(c.readToEnd(),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS\r\nContent-Length: 35\r\n\r\n"
              "got OPTIONS x RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(f.last().remoteIP, "127.0.0.1");
    EXPECT_TRUE(log.contains("info [rtsp] OPTIONS rtsp://127.0.0.1:48010"));
}

// Four strangers send requests whose targets are 65,000 bytes long, five a
// second each for twenty seconds, to a host with no session: the log, kept
// as the app keeps it, grows by a few kilobytes, and the history of who
// paired, written before, is still in its older copies.
TEST(RTSPServer, AFloodOfLongTargetsLeavesTheLogSmallAndItsHistory) {
    common::testing::TempDir dir;
    const auto file = dir.path() / "host.log";
    // The last run's log: who paired in its older copy, and a current file
    // almost full.
    std::ofstream(dir.path() / "host.log.1") << "09:00:00.000 info [pair] paired client 1234ABCD\n";
    // With its newline this leaves 999 bytes below the 4 MiB limit, so a few log lines are enough
    // to fill the file during the test.
    std::ofstream(file) << std::string(4 * 1024 * 1024 - 1000, 'o') << "\n";
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    Log::File kept{file, 4 * 1024 * 1024, 3, 0600};
    // Log and server share one clock, so each advance below is a second for both.
    kept.clock = &clock;
    common::testing::LogFile log(kept);
    ASSERT_TRUE(log.opened()) << *log.failure();
    Log::info("pair", "paired client 5678EF01");
    // Taken after the pairing line, so the growth measured below comes from the requests.
    const std::uintmax_t before = log.size();

    std::atomic<int> answered{0};
    RTSPServer server(
        0,
        [&](const RTSPRequest&) {
            ++answered;
            return RTSPAnswer{"454 Session Not Found", {}, {}, true};
        },
        scheduler);
    server.start();
    // The target is 65,001 bytes with its slash and the whole request 65,031, just under the
    // 65,536 allowed; a longer one would be closed without an answer.
    const std::string request = "OPTIONS /" + std::string(65000, 'A') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    constexpr int kSeconds = 20;
    constexpr int kPerSecond = 5;
    const char* strangers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int second = 0; second < kSeconds; ++second) {
        for (int i = 0; i < kPerSecond; ++i) {
            for (const char* stranger : strangers) {
                Client c(server.port(), stranger);
                ASSERT_TRUE(c.connected());
                c.send(request);
                const auto answer = c.readToEnd();
                ASSERT_TRUE(answer && answer->starts_with("RTSP/1.0 454")) << answer.value_or("(no answer)");
            }
        }
        // Each answer has been read by now, so all twenty requests of this round fall within the
        // same second of the manual clock.
        clock.advance(1s);
    }
    EXPECT_EQ(answered, kSeconds * kPerSecond * 4);
    // The 400 targets alone come to about 26 MB, so the bound holds only if they are cut short
    // before they are logged.
    EXPECT_LT(log.size() - before, 2u * 1024 * 1024);
    const std::string history = log.history();
    EXPECT_NE(history.find("info [pair] paired client 1234ABCD\n"), std::string::npos);
    EXPECT_NE(history.find("info [pair] paired client 5678EF01\n"), std::string::npos);
    // Each stranger's first lines, cut short, and how many more there were.
    EXPECT_NE(history.find("info [rtsp] OPTIONS /AAAA"), std::string::npos);
    EXPECT_NE(history.find(" (65001 bytes)"), std::string::npos);
}

TEST(RTSPServer, RequestArrivingInPieces) {
    ServerFixture f;
    Client c(f.port());
    c.send("ANNOUNCE x RTSP/1.0\r\nContent-Length: 9\r\n\r\n");
    EXPECT_TRUE(c.quietFor(100ms));
    // These 6 bytes already contain "a=", but 9 were announced; the next 3 complete the body, and
    // the echo is 4 + 9 = 13 bytes.
    c.send("a=one:");
    EXPECT_TRUE(c.quietFor(50ms));  // fewer bytes than announced
    c.send("1\r\n");
    EXPECT_EQ(c.readToEnd(),
              "RTSP/1.0 200 OK\r\nCSeq: 0\r\nPublic: OPTIONS\r\nContent-Length: 13\r\n\r\ngot a=one:1\r\n");
}

TEST(RTSPServer, ShortBodyIsTakenWhenTheClientFinishesOrTheDeadlinePasses) {
    ServerFixture f;
    Client finished(f.port());
    finished.send("SETUP x RTSP/1.0\r\nContent-Length: 100\r\n\r\nab");
    // The end of the client's data makes the request final, so 2 of the 100 announced bytes are
    // accepted without the clock moving.
    finished.finish();
    EXPECT_EQ(finished.readToEnd(), "RTSP/1.0 200 OK\r\nCSeq: 0\r\nPublic: OPTIONS\r\nContent-Length: 6\r\n\r\ngot ab");

    Client slow(f.port());
    slow.send("SETUP x RTSP/1.0\r\nContent-Length: 100\r\n\r\ncd");
    // Also gives the server real time to accept the connection and set its deadline; if the clock
    // moved first, the deadline would count from a later moment.
    EXPECT_TRUE(slow.quietFor(100ms));
    // Stops one millisecond short of the 2,500 ms deadline, and the later step of 1 ms reaches it
    // exactly.
    f.clock.advance(2499ms);
    EXPECT_TRUE(slow.quietFor(50ms));
    f.clock.advance(1ms);
    EXPECT_EQ(slow.readToEnd(), "RTSP/1.0 200 OK\r\nCSeq: 0\r\nPublic: OPTIONS\r\nContent-Length: 6\r\n\r\ngot cd");
}

TEST(RTSPServer, GivesUpWithoutAnswer) {
    ServerFixture f;
    // A single-token request line: closed at the deadline.
    Client oneToken(f.port());
    oneToken.send("OPTIONS\r\n\r\n");
    EXPECT_TRUE(oneToken.quietFor(100ms));
    f.clock.advance(2500ms);
    // An empty string means closed without an answer; a connection still open would give no value.
    EXPECT_EQ(oneToken.readToEnd(), "");

    // The client finishes without a whole head.
    Client partial(f.port());
    partial.send("OPTIONS x RTSP/1.0\r\n");
    partial.finish();
    EXPECT_EQ(partial.readToEnd(), "");

    // More than 65,536 bytes without the end of a head.
    Client flood(f.port());
    // One byte over the limit, so the server gives up on size, without the clock being advanced.
    const std::string big(65537, 'x');
    flood.send(big);
    EXPECT_EQ(flood.readToEnd(), "");
    EXPECT_EQ(f.calls, 0);
}

TEST(RTSPServer, ListenerThatFailsIsRecreatedEveryThreeSeconds) {
    ServerFixture f;
    Log::Capture log;
    // Read before the failure, because the re-created listener has to come back on this same port.
    const std::uint16_t port = f.port();
    f.server->failListenerForTesting();
    // Polls in real time, for up to 10 s, since the failure is noticed on the server's thread; the
    // manual clock stands still, so no retry can run yet.
    for (int i = 0; i < 2000 && log.count("listener failed") == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(log.count("ERROR [rtsp] listener failed: "), 1u);
    EXPECT_EQ(log.count("; trying again in 3 s"), 1u);

    // Someone else holds the port when the first retry comes.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Can succeed only once the failed listener has released the port.
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    f.clock.advance(3s);
    for (int i = 0; i < 2000 && log.count("could not listen again") == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(log.contains("ERROR [rtsp] could not listen again: Address already in use"));
    ::close(blocker);

    // The failed retry has set another one 3 s later, and with the blocker closed this one finds
    // the port free.
    f.clock.advance(3s);
    for (int i = 0; i < 2000; ++i) {  // up to 10 s on a loaded machine; it returns as soon as the listener answers
        Client probe(port);
        // Until the server's thread has bound the port again connecting is refused, so each round
        // tries with a new socket.
        if (probe.connected()) {
            probe.send("PLAY x RTSP/1.0\r\nCSeq: 9\r\n\r\n");
            if (auto answer = probe.readToEnd(); answer && !answer->empty()) {
                EXPECT_EQ(*answer, "RTSP/1.0 200 OK\r\nCSeq: 9\r\nPublic: OPTIONS\r\n\r\n");
                return;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the listener did not come back";
}

TEST(RTSPServer, IdleConnectionsFromOneAddressDoNotShutOthersOut) {
    ServerFixture f;
    std::vector<std::unique_ptr<Client>> idle;
    // Five times the 8 allowed for one address. Each connect can still succeed, because the system
    // completes the handshake before the server turns the connection away.
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<Client>(f.port(), "127.0.0.1"));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Past its allowance the address's newcomers are turned away.
    EXPECT_EQ(idle.back()->readToEnd(), "");
    // The clock is not advanced, so no deadline frees a place: the count falls because the surplus
    // is closed.
    ASSERT_TRUE(common::testing::waitFor([&] {
        return f.server->openConnections() <= RTSPServer::maxConnectionsPerAddress;
    }));
    const auto answer = askOptions(f.port(), "127.0.0.2", "3", 1000ms);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("RTSP/1.0 200 OK\r\nCSeq: 3\r\n")) << *answer;
}

// Sixteen addresses with four idle connections each fill the server; past
// their grace the oldest of them gives way to a newcomer, closed on the
// server's thread. Deadlines due after the server is gone do nothing.
TEST(RTSPServer, AFullServerDropsItsOldestIdleConnectionForANewcomer) {
    ServerFixture f;
    std::vector<std::unique_ptr<Client>> idle;
    // 16 addresses with 4 connections each make exactly the 64 allowed, while each address stays
    // under its own limit of 8, so that only the overall limit applies.
    for (int a = 2; a < 18; ++a) {
        const std::string source = "127.0.0." + std::to_string(a);
        for (int i = 0; i < 4; ++i) {
            idle.push_back(std::make_unique<Client>(f.port(), source.c_str()));
            ASSERT_TRUE(idle.back()->connected());
        }
        // Waits until each group is accepted, 4 for the first address and 64 after the last, so
        // that all are in before the clock moves.
        ASSERT_TRUE(common::testing::waitFor([&] { return f.server->openConnections() == (a - 1) * 4; }));
    }
    f.clock.advance(1s);  // past their grace, before their deadline
    const auto answer = askOptions(f.port(), "127.0.0.20", "4", 2000ms);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("RTSP/1.0 200 OK\r\nCSeq: 4\r\n")) << *answer;
    // The first connection made is the one that gave way, while the last one made stays open.
    EXPECT_EQ(idle.front()->readToEnd(), "");
    EXPECT_TRUE(idle.back()->quietFor(50ms));

    f.server.reset();
    // Well past the 2.5 s deadline of the connections that were still idle when the server went;
    // no timer may remain, and the handler's count must still be the single OPTIONS.
    f.clock.advance(10s);
    EXPECT_EQ(f.scheduler.pending(), 0u);
    EXPECT_EQ(f.calls, 1);
}

TEST(RTSPServer, CreationFailureIsTheSystemError) {
    ServerFixture f;
    try {
        // The port is bound in the constructor, so the error comes from there, without a call to
        // start().
        RTSPServer second(f.port(), [](const RTSPRequest&) { return RTSPAnswer{}; });
        FAIL() << "a second listener on the same port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
}

}  // namespace
}  // namespace tolvane
