/*
 * Checks the request parser, target splitting, path logging, address text and response bytes
 * against literal inputs and expected results. Most tests walk a table of cases and print the
 * case's name or input on a mismatch, so one failing row does not hide the others. The size limits
 * are tested on both sides of the boundary, which means a change to a limit in the header also
 * needs new numbers here.
 */
#include "HostCore/GameStream/HTTPParser.h"

#include <gtest/gtest.h>

#include "HostCore/GameStream/HTTPRequest.h"

namespace tolvane {
namespace {

using Kind = HTTPParser::Result::Kind;

// Lets the cases be written as text; the result owns its strings, so a temporary input may go once
// the call is over.
HTTPParser::Result parse(std::string_view text) { return HTTPParser::parse(common::view(text)); }

TEST(HTTPParser, HeadsAndBodies) {
    struct Case {
        const char* name;
        std::string input;
        Kind kind;
        // Rows that expect incomplete or bad leave this at 0, and it is not compared for them.
        std::size_t bodyLength = 0;
    };
    const std::string line = "GET /serverinfo HTTP/1.1\r\n";
    // The request line takes 26 bytes and "X-Pad: " 7, so a total of 16384 needs 16351 bytes of
    // padding. A total below 33 would make the subtraction wrap.
    const auto headOf = [&](std::size_t total) {  // a head of exactly `total` bytes before CR LF CR LF
        std::string h = line + "X-Pad: ";
        h += std::string(total - h.size(), 'a');
        return h;
    };
    // The rows pair near misses: 16384 against 16385 bytes of head, with and without its end, and
    // 65536 against 65537 bytes of body. A length that is too large is bad at once, without
    // waiting for the body, whereas one within the limit stays incomplete until enough bytes are
    // there.
    const Case cases[] = {
        {"no blank line yet", line + "Host: x\r\n", Kind::incomplete},
        {"complete without body", line + "Host: x\r\n\r\n", Kind::complete},
        {"method and target only", "GET /\r\n\r\n", Kind::complete},
        {"method alone", "GET\r\n\r\n", Kind::bad},
        {"extra blanks between words", "GET   /x   HTTP/1.1\r\n\r\n", Kind::complete},
        {"head of 16384 bytes", headOf(16384) + "\r\n\r\n", Kind::complete},
        {"head of 16385 bytes", headOf(16385) + "\r\n\r\n", Kind::bad},
        {"16384 bytes without an end keep waiting", std::string(16384, 'a'), Kind::incomplete},
        {"16385 bytes without an end", std::string(16385, 'a'), Kind::bad},
        {"head not UTF-8", line + "X: \xff\xfe\r\n\r\n", Kind::bad},
        {"body not yet whole", line + "Content-Length: 10\r\n\r\n12345", Kind::incomplete},
        {"body whole", line + "Content-Length: 10\r\n\r\n1234567890", Kind::complete, 10},
        {"bytes after the body ignored", line + "Content-Length: 3\r\n\r\nabcdef", Kind::complete, 3},
        {"largest body", line + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'b'), Kind::complete, 65536},
        {"body too large", line + "Content-Length: 65537\r\n\r\n", Kind::bad},
        {"negative length", line + "Content-Length: -1\r\n\r\n", Kind::bad},
        {"length not a number", line + "Content-Length: ten\r\n\r\n", Kind::bad},
        {"length overflowing", line + "Content-Length: 99999999999999999999\r\n\r\n", Kind::bad},
        {"name in any case, value trimmed", line + "content-LENGTH:  12 \r\n\r\n" + std::string(12, 'c'),
         Kind::complete, 12},
        {"plus sign allowed", line + "Content-Length: +2\r\n\r\nxy", Kind::complete, 2},
        {"later length wins", line + "Content-Length: 50\r\nContent-Length: 1\r\n\r\nz", Kind::complete, 1},
        {"name with a blank before the colon is another header",
         line + "Content-Length : 5\r\n\r\n", Kind::complete, 0},
        {"header without value skipped", line + "Content-Length:\r\n\r\n", Kind::complete, 0},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.input);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        // The body's place has a meaning only in a complete result; a wrong kind has already been
        // reported above.
        if (c.kind == Kind::complete && r.kind == Kind::complete) {
            EXPECT_EQ(r.bodyLength, c.bodyLength) << c.name;
            EXPECT_EQ(r.bodyStart + r.bodyLength <= c.input.size(), true) << c.name;
        }
    }
}

TEST(HTTPParser, RequestLineWordsAndBodyPlace) {
    const auto r = parse("POST /launch?x=1 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    // Stops the test here on failure, because the fields below are filled in full only for a
    // complete request.
    ASSERT_EQ(r.kind, Kind::complete);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/launch?x=1");
    // The request line is 25 bytes and the length header 17; with CR LF after the first and CR LF
    // CR LF after the second that makes 25 + 2 + 17 + 4 = 48.
    EXPECT_EQ(r.bodyStart, 48u);
    EXPECT_EQ(r.bodyLength, 4u);
}

TEST(HTTPParser, HeadArrivingOneByteAtATime) {
    const std::string request = "GET /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nok";
    // The request is 40 bytes long with its head ending at 38. Prefixes up to 37 bytes lack the
    // blank line, and those of 38 and 39 bytes lack part of the body, so both reasons to wait are
    // covered and no prefix may be called bad.
    for (std::size_t n = 0; n < request.size(); ++n) {
        EXPECT_EQ(parse(request.substr(0, n)).kind, Kind::incomplete) << n;
    }
    EXPECT_EQ(parse(request).kind, Kind::complete);
}

TEST(HTTPParser, Targets) {
    struct Case {
        const char* target;
        HTTPParser::Target expected;
    };
    // Where a target fails the character or scheme check, the expected path is the entire input,
    // query included, since the split is given up as a whole. A bad UTF-8 value such as "%FF" is
    // milder: its item stays, with an empty value.
    const Case cases[] = {
        {"/pair?uniqueid=ABC&phrase=getservercert&x",
         {"/pair", {{"uniqueid", "ABC"}, {"phrase", "getservercert"}, {"x", ""}}}},
        {"/a%20b", {"/a b", {}}},
        {"/p?a=1&a=2", {"/p", {{"a", "2"}}}},
        {"/p?v=a+b%2Bc%26d", {"/p", {{"v", "a+b+c&d"}}}},
        {"/p?k%3D=v=w", {"/p", {{"k=", "v=w"}}}},
        {"http://host:47989/serverinfo?x=1#frag", {"/serverinfo", {{"x", "1"}}}},
        {"//host/p", {"/p", {}}},
        {"/p?", {"/p", {}}},
        {"/p#f?x=1", {"/p", {}}},
        {"/bad%zz?x=1", {"/bad%zz?x=1", {}}},
        {"/a<b?x=1", {"/a<b?x=1", {}}},
        {"/q?v=\"", {"/q?v=\"", {}}},
        {"1http://x/y", {"1http://x/y", {}}},
        {"/%C3%A9t%C3%A9", {"/\xC3\xA9t\xC3\xA9", {}}},
        {"/p?bad=%FF", {"/p", {{"bad", ""}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HTTPParser::splitTarget(c.target), c.expected) << c.target;
    }
}

// The limit is inclusive, so a path of exactly 200 bytes is logged unchanged. The length shown is
// that of the full path, not of the part kept: 199 + 2 + 4 = 205 for the accented one. The
// ellipsis and the length come on top of the 200 bytes.
TEST(HTTPRequest, LoggedPathsAreCutWithTheirLength) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string exact(maxLoggedPath, 'a');
    // "é" (two bytes) across the cut: the cut goes back to its start.
    const std::string accent = std::string(maxLoggedPath - 1, 'b') + "\xC3\xA9" + "tail";
    struct Case {
        std::string path;
        std::string logged;
    } cases[] = {
        {"/serverinfo", "/serverinfo"},
        {exact, exact},
        {"/" + std::string(14999, 'A'), "/" + std::string(maxLoggedPath - 1, 'A') + ellipsis + " (15000 bytes)"},
        {accent, std::string(maxLoggedPath - 1, 'b') + ellipsis + " (205 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(loggedPath(c.path), c.logged) << c.path.size();
}

// The last two rows hold neither a scope nor a mapping and must pass through unchanged.
TEST(HTTPParser, AddressText) {
    EXPECT_EQ(HTTPParser::addressText("::ffff:192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(HTTPParser::addressText("fe80::1%eth0"), "fe80::1");
    EXPECT_EQ(HTTPParser::addressText("10.0.0.7"), "10.0.0.7");
    EXPECT_EQ(HTTPParser::addressText("2001:db8::5"), "2001:db8::5");
}

TEST(HTTPParser, AnswerBytes) {
    // Compares the whole message, so the order of the headers and the blank line before the body
    // are fixed too, not only the values.
    EXPECT_EQ(common::toString(HTTPParser::serialize(HTTPResponse::text("not found", 404))),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
              "Connection: close\r\n\r\nnot found");
    EXPECT_EQ(common::toString(HTTPParser::serialize(HTTPResponse::xml("<root/>"))),
              "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
              "<root/>");
    // 500 and 302 have no case of their own in the switch and stand for the default.
    const std::pair<int, const char*> reasons[] = {
        {200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {404, "Not Found"},
        {503, "Service Unavailable"}, {500, "OK"}, {302, "OK"}};
    for (const auto& [status, reason] : reasons) EXPECT_EQ(HTTPParser::reasonPhrase(status), reason) << status;
}

}  // namespace
}  // namespace tolvane
