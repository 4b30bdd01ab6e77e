// The same request heads through every reader built on common/HTTPHead.h:
// the GameStream listener, the file server and the agent's API server. Each
// keeps its own limits and answers; the table shows them side by side.

#include <gtest/gtest.h>

#include <string>

#include "HostCore/Clipboard/FileRequest.h"
#include "HostCore/GameStream/HTTPParser.h"
#include "roamwise/internal/gocompat/http.h"

namespace tolvane {
namespace {

constexpr int kBad = -1;  // refused (GameStream: bad; file server: no request)

// The GameStream listener: the body length, or kBad.
int gameStream(const std::string& request) {
    const auto r = HTTPParser::parse(common::ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    if (r.kind == HTTPParser::Result::Kind::bad) return kBad;
    EXPECT_EQ(r.kind, HTTPParser::Result::Kind::complete);
    return static_cast<int>(r.bodyLength);
}

// The file server: the body length, or kBad.
int fileServer(const std::string& request) {
    const std::string head = request.substr(0, request.find("\r\n\r\n"));
    const auto r = FileRequest::parse(common::ByteView(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
    return r ? static_cast<int>(r->contentLength) : kBad;
}

// The agent's server: the status it refuses with (as a negative number),
// else the body length.
int agent(const std::string& request) {
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
    roamwise::gocompat::http::Request req;
    std::uint64_t length = 0;
    const int refused = roamwise::gocompat::http::ParseRequestHead(head, req, length);
    return refused ? -refused : static_cast<int>(length);
}

std::string fields(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-F: v\r\n";
    return s;
}

TEST(HTTPHeadUsers, SameHeadsEachReadersAnswer) {
    const std::string line = "POST /a HTTP/1.1\r\n";
    struct Case {
        const char* name;
        std::string request;
        int gameStream, fileServer, agent;
    } cases[] = {
        {"plain", line + "Content-Length: 2\r\n\r\nok", 2, 2, 2},
        {"no length", line + "Host: a\r\n\r\n", 0, 0, 0},
        {"folded line", line + "X: a\r\n b\r\nContent-Length: 2\r\n\r\nok", kBad, kBad, -400},
        {"folded line with a tab", line + "X: a\r\n\tb\r\n\r\n", kBad, kBad, -400},
        {"blank before a field name", line + " Content-Length: 2\r\n\r\nok", kBad, 2, -400},
        {"bare LF", line + "Host: a\nContent-Length: 2\r\n\r\nok", kBad, kBad, -400},
        {"bare CR", line + "Host: a\rContent-Length: 2\r\n\r\nok", kBad, kBad, -400},
        {"lengths that agree", line + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nok", 2, 2, 2},
        {"lengths that differ", line + "Content-Length: 3\r\nContent-Length: 2\r\n\r\nok", 2, kBad, -400},
        {"length overflowing 64 bits", line + "Content-Length: 18446744073709551616\r\n\r\n", kBad, kBad, -400},
        {"length above the listener's limit", line + "Content-Length: 65537\r\n\r\n", kBad, 65537, 65537},
        {"length with a plus sign", line + "Content-Length: +2\r\n\r\nok", 2, 2, -400},
        {"length of minus zero", line + "Content-Length: -0\r\n\r\n", kBad, 0, -400},
        {"empty length", line + "Content-Length:\r\n\r\n", 0, kBad, 0},
        {"chunked", line + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, kBad, -411},
        {"line without a colon", line + "Host a\r\n\r\n", 0, kBad, 0},
        {"100 fields", line + fields(100) + "\r\n", 0, 0, 0},
        {"101 fields", line + fields(101) + "\r\n", kBad, kBad, -400},
        {"blank before the colon", line + "Content-Length : 2\r\n\r\nok", 0, 2, 2},
        {"no version", "POST /a\r\n\r\n", 0, kBad, -400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gameStream(c.request), c.gameStream);
        EXPECT_EQ(fileServer(c.request), c.fileServer);
        EXPECT_EQ(agent(c.request), c.agent);
    }
}

}  // namespace
}  // namespace tolvane
