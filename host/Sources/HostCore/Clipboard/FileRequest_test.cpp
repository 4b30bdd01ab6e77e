/*
 * Checks FileRequest::parse() and FileServer::route() mostly with tables: heads that must be
 * refused, targets with the path expected from them, and routes. The local parse() hands text to
 * the parser as bytes, and R() builds an expected route from just the fields that matter. The
 * loops over the tables print the case's name, target or method and path on failure, so the
 * failing row can be found.
 */
#include "HostCore/Clipboard/FileRequest.h"

#include <gtest/gtest.h>

#include "HostCore/Clipboard/FileServer.h"

namespace tolvane {
namespace {

std::optional<FileRequest> parse(std::string_view head) {
    // The view points into the caller's text, while the result holds strings of its own and may
    // outlive it.
    return FileRequest::parse(common::ByteView(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
}

// Each row breaks a rule in an otherwise plain head. The 20-digit length is above the int64
// maximum, and a 0xFF byte can't occur in UTF-8.
TEST(FileRequestTest, RefusedHeads) {
    struct Case {
        const char* name;
        std::string head;
    } cases[] = {
        {"two words", "GET HTTP/1.1"},
        {"four words", "GET /tv x HTTP/1.1"},
        {"not http", "GET /tv SPDY/3"},
        {"http 2", "GET /tv HTTP/2"},
        {"header without colon", "GET /tv HTTP/1.1\r\nHost example"},
        {"chunked", "PUT /tv HTTP/1.1\r\nTransfer-Encoding: chunked"},
        {"negative length", "PUT /tv HTTP/1.1\r\nContent-Length: -1"},
        {"length with text", "PUT /tv HTTP/1.1\r\nContent-Length: 12a"},
        {"empty length", "PUT /tv HTTP/1.1\r\nContent-Length:"},
        {"huge length", "PUT /tv HTTP/1.1\r\nContent-Length: 99999999999999999999"},
        {"not utf-8", "GET /t\xff HTTP/1.1"},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse(c.head)) << c.name;
}

TEST(FileRequestTest, ReadsTargetsAndHeaders) {
    // Covers what the parser tolerates: several spaces between the words, HTTP/1.0, blanks around
    // a header name, and a query name and a header sent twice, where the later one wins.
    const auto r = parse("PUT   /tv/drop/ab%20c/0?offset=12&x&offset=13&y=%41 HTTP/1.0\r\n"
                         " Content-LENGTH :  5 \r\nX-A: 1\r\nx-a: 2\r\n\r\nConnection: Keep-Alive");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "PUT");
    EXPECT_EQ(r->path, "/tv/drop/ab c/0");
    EXPECT_EQ(r->query, (std::map<std::string, std::string>{{"offset", "13"}, {"x", ""}, {"y", "A"}}));
    EXPECT_EQ(r->contentLength, 5);
    EXPECT_EQ(r->header("x-a"), "2");
    EXPECT_TRUE(r->keepAlive());

    // The absolute form loses its scheme, host and port, and no path keeps its query or fragment.
    struct Case {
        std::string target;
        std::string path;
    } targets[] = {
        {"https://host:1/tv/clip/1/2?offset=3", "/tv/clip/1/2"},
        {"/a%2Fb", "/a/b"},
        {"/bad%zz", "/bad%zz"},        // not a URL: taken as sent
        {"tv/drop", "tv/drop"},        // no leading slash: as sent
        {"/x#frag", "/x"},
    };
    for (const auto& t : targets) {
        const auto p = parse("GET " + t.target + " HTTP/1.1");
        ASSERT_TRUE(p) << t.target;
        EXPECT_EQ(p->path, t.path) << t.target;
    }
    EXPECT_FALSE(parse("GET / HTTP/1.1\r\nConnection: cLoSe")->keepAlive());
    // A sign is accepted as long as the value isn't negative.
    EXPECT_EQ(parse("PUT /tv HTTP/1.1\r\nContent-Length: +5")->contentLength, 5);
    EXPECT_EQ(parse("PUT /tv HTTP/1.1\r\nContent-Length: -0")->contentLength, 0);
}

// The index comes before the sequence number: R(K::clip, "", 1, 7) is item 1 of sequence 7, as in
// "/tv/clip/7/1".
FileServer::Route R(FileServer::Route::Kind kind, std::string id = "", int index = 0, std::uint32_t seq = 0) {
    return FileServer::Route{kind, std::move(id), index, seq};
}

TEST(FileServerRouteTest, Table) {
    using K = FileServer::Route::Kind;
    // Doubled and trailing slashes don't matter, but the method's letter case does. An index of
    // 99999999999 is an integer too big for an int and routes as -1, while twenty nines don't
    // parse and leave the route unknown. 4294967295 is the greatest sequence number; one more is
    // refused rather than wrapping to 0.
    struct Case {
        const char* method;
        const char* path;
        FileServer::Route expected;
    } cases[] = {
        {"POST", "/tv/drop", R(K::start)},
        {"POST", "//tv//drop/", R(K::start)},
        {"post", "/tv/drop", R(K::unknown)},
        {"PUT", "/tv/drop/abc/3", R(K::put, "abc", 3)},
        {"GET", "/tv/drop/abc/0", R(K::status, "abc", 0)},
        {"GET", "/tv/drop/abc/x", R(K::unknown)},
        {"GET", "/tv/drop/abc/-1", R(K::status, "abc", -1)},
        {"PUT", "/tv/drop/abc/+2", R(K::put, "abc", 2)},
        {"PUT", "/tv/drop/abc/99999999999", R(K::put, "abc", -1)},
        {"PUT", "/tv/drop/abc/99999999999999999999", R(K::unknown)},
        {"PUT", "/tv/drop/abc/1.0", R(K::unknown)},
        {"GET", "/tv/clip/+7/-1", R(K::clip, "", -1, 7)},
        {"GET", "/tv/clip/-0/0", R(K::clip, "", 0, 0)},
        {"DELETE", "/tv/drop/abc", R(K::cancel, "abc")},
        {"DELETE", "/tv/drop/abc/0", R(K::unknown)},
        {"GET", "/tv/clip/7/1", R(K::clip, "", 1, 7)},
        {"GET", "/tv/clip/4294967295/0", R(K::clip, "", 0, 4294967295u)},
        {"GET", "/tv/clip/4294967296/0", R(K::unknown)},
        {"GET", "/tv/clip/-1/0", R(K::unknown)},
        {"GET", "/tv/drop/../0", R(K::status, "..", 0)},
        {"GET", "/", R(K::unknown)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileServer::route(c.method, c.path), c.expected) << c.method << " " << c.path;
    }
    EXPECT_EQ(FileServer::reason(507), "Insufficient Storage");
    EXPECT_EQ(FileServer::reason(423), "Locked");
    // A status without an entry of its own gets the fallback text.
    EXPECT_EQ(FileServer::reason(418), "Error");
}

}  // namespace
}  // namespace tolvane
