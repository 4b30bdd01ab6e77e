/*
 * Checks how the end of an HTTP head is found, how the head is split into a start line and fields,
 * and how body lengths, codings, status codes and chunked bodies are read. Three of the five
 * groups walk a table in which a row gives the input, the rules or limit, and the expected
 * outcome. Length and coding checks need a Head that splitHead has filled, so they assert that
 * step first. The start line, names and values are string views, so the text given to splitHead
 * has to outlive their use.
 */
#include "common/HTTPHead.h"

#include <gtest/gtest.h>

namespace common::http {
namespace {

TEST(HTTPHead, HeadEndAndSplitting) {
    // The result is the offset just past the blank line: 14 bytes of start line, 2 of CR LF, 4 of
    // field and 4 for the closing CR LF CR LF make 24, where "body" begins.
    EXPECT_EQ(headEnd("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
    EXPECT_EQ(headEnd("GET / HTTP/1.1\r\nA: b\r\n"), std::nullopt);
    EXPECT_EQ(headEnd("GET / HTTP/1.1\n\n"), std::nullopt);  // a bare LF does not end a head

    Head head;
    // With default rules the space before the colon stays in the name, so "host " does not match a
    // lookup of "HOST", while "Host" does because case is ignored. Values keep their leading
    // space; trimming is left to whoever interprets them.
    ASSERT_EQ(splitHead("GET / HTTP/1.1\r\nHost: a\r\nX-Y:z\r\nhost : b\r\n", {}, head), HeadError::none);
    EXPECT_EQ(head.startLine, "GET / HTTP/1.1");
    ASSERT_EQ(head.fields.size(), 3u);
    EXPECT_EQ(head.fields[2].name, "host ");
    EXPECT_EQ(head.values("HOST"), std::vector<std::string_view>{" a"});
    // The same Head is filled again. Only " b" may come back, so the fields of the earlier split
    // must be gone, and trimNames now lets "host " match.
    ASSERT_EQ(splitHead("GET / HTTP/1.1\r\nhost : b", {.trimNames = true}, head), HeadError::none);
    EXPECT_EQ(head.values("Host"), std::vector<std::string_view>{" b"});
}

TEST(HTTPHead, RefusedHeads) {
    // The first failing rule decides the error. A blank-led line counts as folded even when it
    // holds a colon, unless allowLeadingBlank is set, and an empty name is reported like a missing
    // colon. The last two rows bracket the default field limit: 100 pass, 101 do not.
    struct Case {
        const char* name;
        std::string head;
        HeadRules rules;
        HeadError error;
    } cases[] = {
        {"bare LF ends no line", "GET / HTTP/1.1\nHost: a", {}, HeadError::lineBreak},
        {"bare LF in a value", "GET / HTTP/1.1\r\nHost: a\nContent-Length: 5", {}, HeadError::lineBreak},
        {"bare CR in a value", "GET / HTTP/1.1\r\nHost: a\rb", {}, HeadError::lineBreak},
        {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b", {}, HeadError::folded},
        {"folded with a tab", "GET / HTTP/1.1\r\nX: a\r\n\tb: c", {}, HeadError::folded},
        {"leading blank allowed", "GET / HTTP/1.1\r\n b: c", {.allowLeadingBlank = true}, HeadError::none},
        {"no colon", "GET / HTTP/1.1\r\nHost a", {}, HeadError::noColon},
        {"no colon skipped", "GET / HTTP/1.1\r\nHost a", {.skipNoColon = true}, HeadError::none},
        {"empty name", "GET / HTTP/1.1\r\n: a", {}, HeadError::noColon},
        {"100 fields", "GET / HTTP/1.1" + [] { std::string s; for (int i = 0; i < 100; ++i) s += "\r\nA: b"; return s; }(),
         {}, HeadError::none},
        {"101 fields", "GET / HTTP/1.1" + [] { std::string s; for (int i = 0; i < 101; ++i) s += "\r\nA: b"; return s; }(),
         {}, HeadError::tooManyFields},
    };
    for (const auto& c : cases) {
        // A fresh Head for each row keeps one case's fields out of the next.
        Head head;
        EXPECT_EQ(splitHead(c.head, c.rules, head), c.error) << c.name;
    }
}

TEST(HTTPHead, ContentLengths) {
    using K = BodyLength::Kind;
    // Rows with default rules show that no sign is accepted and that repeated fields must agree.
    // The default maximum admits the whole 64-bit range, so 18446744073709551615 is valid and one
    // more is too large rather than wrapped to 0. Under firstWins a later malformed field still
    // makes the length invalid, so choosing a winner does not skip checking the others.
    struct Case {
        const char* name;
        std::string fields;
        LengthRules rules;
        K kind;
        // Rows that expect no usable length leave this at 0, and the loop compares it for them
        // too: an absent, invalid or too large length must report 0.
        std::uint64_t value = 0;
    } cases[] = {
        {"absent", "Host: a", {}, K::absent},
        {"trimmed", "Content-Length:  12 ", {}, K::valid, 12},
        {"largest 64-bit", "Content-Length: 18446744073709551615", {}, K::valid, UINT64_MAX},
        {"overflowing 64 bits", "Content-Length: 18446744073709551616", {}, K::tooLarge},
        {"above the limit", "Content-Length: 11", {.max = 10}, K::tooLarge},
        {"at the limit", "Content-Length: 10", {.max = 10}, K::valid, 10},
        {"negative", "Content-Length: -1", {}, K::invalid},
        {"plus refused", "Content-Length: +1", {}, K::invalid},
        {"plus allowed", "Content-Length: +1", {.sign = Sign::plus}, K::valid, 1},
        {"minus refused with plus", "Content-Length: -0", {.sign = Sign::plus}, K::invalid},
        {"minus zero as a signed decimal", "Content-Length: -0", {.sign = Sign::any}, K::valid, 0},
        {"negative signed decimal", "Content-Length: -1", {.sign = Sign::any}, K::invalid},
        {"sign alone", "Content-Length: +", {.sign = Sign::any}, K::invalid},
        {"empty", "Content-Length:", {}, K::invalid},
        {"empty left out", "Content-Length:  ", {.emptyIsAbsent = true}, K::absent},
        {"list of lengths", "Content-Length: 5, 5", {}, K::invalid},
        {"duplicates that agree", "Content-Length: 5\r\ncontent-length: 5", {}, K::valid, 5},
        {"duplicates that differ", "Content-Length: 5\r\ncontent-length: 6", {}, K::invalid},
        {"first wins", "Content-Length: 5\r\ncontent-length: 6", {.duplicates = Duplicates::firstWins}, K::valid, 5},
        {"last wins", "Content-Length: 5\r\ncontent-length: 6", {.duplicates = Duplicates::lastWins}, K::valid, 6},
        {"a bad one among good ones", "Content-Length: 5\r\nContent-Length: x", {.duplicates = Duplicates::firstWins},
         K::invalid},
    };
    for (const auto& c : cases) {
        // Held in a named string because the Head's views point into it until contentLength has
        // run.
        const std::string text = "POST / HTTP/1.1\r\n" + c.fields;
        Head head;
        ASSERT_EQ(splitHead(text, {}, head), HeadError::none) << c.name;
        const auto length = contentLength(head, c.rules);
        EXPECT_EQ(length.kind, c.kind) << c.name;
        EXPECT_EQ(length.value, c.value) << c.name;
    }
}

TEST(HTTPHead, TransferCodingsAndStatusLines) {
    Head head;
    // Coding names ignore case, and the body counts as chunked only when chunked is the last
    // coding: "gzip, Chunked" qualifies, "chunked, gzip" does not.
    ASSERT_EQ(splitHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked", {}, head), HeadError::none);
    EXPECT_TRUE(hasTransferEncoding(head));
    EXPECT_TRUE(isChunked(head));
    ASSERT_EQ(splitHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip", {}, head), HeadError::none);
    EXPECT_FALSE(isChunked(head));

    EXPECT_EQ(statusCode("HTTP/1.1 200 OK"), 200);
    // The reason phrase may be missing, but the code must be exactly three digits after an
    // HTTP/1.x version; "2000" is not cut to 200.
    EXPECT_EQ(statusCode("HTTP/1.0 404"), 404);
    EXPECT_EQ(statusCode("HTTP/1.1 2000 OK"), std::nullopt);
    EXPECT_EQ(statusCode("HTTP/2 200 OK"), std::nullopt);
    EXPECT_EQ(statusCode("HTTP/1.1 2x0 OK"), std::nullopt);
    // Runs of spaces count as one separator, and those at either end yield no empty words.
    EXPECT_EQ(words("  GET   /a  HTTP/1.1 "), (std::vector<std::string_view>{"GET", "/a", "HTTP/1.1"}));
}

TEST(HTTPHead, ChunkedBodies) {
    using K = Chunked::Kind;
    // In the first row the chunks take 8 and 13 bytes and the ending 5, so consumed is 26 and
    // "next" is left for the caller. A partly received chunk adds nothing to the body, but one
    // whose closing CR LF is wrong has already been added, hence "abc" with a bad result. The size
    // 100000000000000003 would wrap to 3 in 64 bits and pass as a valid chunk, so overflow has to
    // be caught while the digits are read.
    struct Case {
        const char* name;
        std::string received;
        std::size_t maxBody;
        K kind;
        std::string body;
        std::size_t consumed = 0;
    } cases[] = {
        {"two chunks", "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\nnext", 100, K::complete, "abcde", 26},
        {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", 100, K::complete, "0123456789", 20},
        {"trailers", "1\r\nx\r\n0\r\nX-Sum: 1\r\n\r\n", 100, K::complete, "x", 21},
        {"size line not yet whole", "3", 100, K::incomplete, ""},
        {"chunk not yet whole", "3\r\nab", 100, K::incomplete, ""},
        {"no blank line after the last chunk yet", "1\r\nx\r\n0\r\n", 100, K::incomplete, "x"},
        {"size not hexadecimal", "g\r\nabc\r\n", 100, K::bad, ""},
        {"empty size", "\r\nabc\r\n", 100, K::bad, ""},
        {"negative size", "-1\r\nabc\r\n", 100, K::bad, ""},
        {"chunk without its CR LF", "3\r\nabcd\r\n0\r\n\r\n", 100, K::bad, "abc"},
        {"size of 16 hex digits", "ffffffffffffffff\r\n", 100, K::tooLarge, ""},
        {"size overflowing 64 bits", "10000000000000000\r\nabc", 100, K::tooLarge, ""},
        {"size overflowing after wrapping", "100000000000000003\r\nabc\r\n0\r\n\r\n", 100, K::tooLarge, ""},
        {"body over the limit keeps what fits", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 4, K::tooLarge, "abcd"},
        {"body at the limit", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", 4, K::complete, "abcd", 19},
    };
    for (const auto& c : cases) {
        // Starts with old content to show that decoding replaces the body, also when it fails
        // before the first chunk.
        std::string body = "stale";
        const auto r = decodeChunked(c.received, c.maxBody, body);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(body, c.body) << c.name;
        // The consumed count is compared only for a complete body, since the other rows state no
        // expected value.
        if (c.kind == K::complete) {
            EXPECT_EQ(r.consumed, c.consumed) << c.name;
        }
    }
}

}  // namespace
}  // namespace common::http
