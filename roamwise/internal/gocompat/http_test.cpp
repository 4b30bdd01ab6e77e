#include "roamwise/internal/gocompat/http.h"

#include <gtest/gtest.h>

namespace roamwise::gocompat::http {
namespace {

TEST(HTTPRequestHead, ReadsOrRefusesAsTheServerAnswers) {
    struct Case {
        const char* head;
        int status;
        const char* method;
        const char* path;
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

}  // namespace
}  // namespace roamwise::gocompat::http
