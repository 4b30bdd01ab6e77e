/*
 * Checks the request head parser on raw text, then a live server on the loopback interface when
 * the process has no descriptor left. The parser cases call ParseRequestHead directly and need no
 * socket. The server case runs in a child process, since it lowers a process-wide limit, and
 * reports through its exit code: 0 for success, another number for the stage that failed.
 */
#include "roamwise/internal/gocompat/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace roamwise::gocompat::http {
namespace {

TEST(HTTPRequestHead, ReadsOrRefusesAsTheServerAnswers) {
    struct Case {
        const char* head;
        int status;
        const char* method;
        const char* path;
        // Compared only when the status is 0; a refused head makes no promise about the length.
        std::uint64_t length;
    };
    const Case cases[] = {
        {"GET /v1/health HTTP/1.1\r\nHost: x\r\n", 0, "GET", "/v1/health", 0},
        {"POST /v1/devices?x=1 HTTP/1.0\r\ncontent-length:  12 \r\n", 0, "POST", "/v1/devices", 12},
        {"DELETE /v1/devices/abc HTTP/1.1\r\nNo colon here\r\nContent-Length: 0\r\n", 0, "DELETE", "/v1/devices/abc", 0},
        {"GET /x HTTP/2.0\r\n", 400, "", "", 0},
        {"GET /x\r\n", 400, "", "", 0},
        {"", 400, "", "", 0},
        {" /v1/health HTTP/1.1\r\n", 400, "", "", 0},
        {"GET  HTTP/1.1\r\n", 400, "", "", 0},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n", 400, "POST", "/", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n", 400, "POST", "/", 0},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 411, "POST", "/", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        Request req;
        // No case expects 7, so an accepted head without a Content-Length passes only if the
        // parser itself writes 0.
        std::uint64_t length = 7;
        EXPECT_EQ(ParseRequestHead(c.head, req, length), c.status);
        EXPECT_EQ(req.Method, c.method);
        EXPECT_EQ(req.Path, c.path);
        if (c.status == 0) {
            EXPECT_EQ(length, c.length);
        }
    }
}

TEST(HTTPRequestHead, FirstHeaderOfANameWinsWhateverItsCase) {
    Request req;
    std::uint64_t length = 0;
    ASSERT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nAuthorization: Bearer a\r\nAUTHORIZATION: Bearer b\r\n", req, length), 0);
    EXPECT_EQ(req.header("authorization"), "Bearer a");
    EXPECT_EQ(req.header("Missing"), "");
}

// Run in a child of its own (its descriptor limit is lowered): a connection
// queued while the process has no descriptor left does not make the accepting
// thread spin, and is served once descriptors are free again.
int acceptWhileOutOfDescriptors() {
    // Port 0 lets the system pick a free port; Addr() then tells which one.
    auto server = Server::Listen("127.0.0.1:0", [](const Request&) { return Response{200, "text/plain", "ok"}; }, {});
    if (!server.ok()) return 2;
    const std::string addr = server.value->Addr();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One request served first: the sanitizers' checks of a thread's first
    // run need a descriptor of their own, so the server's threads must have
    // started before the descriptors run out.
    auto ask = [](int fd) {
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;
        pollfd p{fd, POLLIN, 0};
        char head[16] = {};
        // Twelve bytes are just enough for "HTTP/1.1 200"; one byte of the buffer stays zero to
        // end the string.
        return ::poll(&p, 1, 10000) == 1 && ::recv(fd, head, sizeof head - 1, 0) >= 12 &&
               std::string(head).rfind("HTTP/1.1 200", 0) == 0;
    };
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    if (first < 0 || ::connect(first, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 || !ask(first))
        return 3;
    ::close(first);
    // Made before the descriptors run out, because no socket could be created afterwards.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0) return 3;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit changes. A low value keeps the filling loop below short.
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
    std::vector<int> fillers;
    for (int d; (d = ::dup(client)) >= 0;) fillers.push_back(d);
    if (fillers.size() < 2) return 5;
    // The kernel completes the handshake from the listen queue, so this succeeds although the
    // server can't accept yet.
    if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 6;

    // CPU time of all the process's threads together, in milliseconds. The calling thread sleeps
    // meanwhile, so what is measured comes from the server's threads.
    auto cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
    };
    const double before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double spent = cpu() - before;
    if (spent > 50) return 7;  // a spinning thread takes up to the whole 600 ms of a core

    for (int i = 0; i < 4; ++i) ::close(fillers[i]);
    return ask(client) ? 0 : 8;
}

TEST(HTTPServer, OutOfDescriptorsWaitsInsteadOfSpinningAndServesAfter) {
    // This style runs the child from a fresh start of the test program, so it doesn't inherit a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(acceptWhileOutOfDescriptors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace roamwise::gocompat::http
