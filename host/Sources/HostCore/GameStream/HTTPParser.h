#pragma once
// The pure parts of the HTTP listener: reading a request from the bytes
// received so far, splitting its target into path and query, the address
// text of an endpoint, and the bytes of an answer. No I/O; any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "HostCore/GameStream/HTTPRequest.h"
#include "common/Bytes.h"

namespace tolvane::HTTPParser {

// Limits of one request.
inline constexpr std::size_t maxHead = 16384;
inline constexpr std::size_t maxBody = 65536;
inline constexpr std::size_t maxFields = 100;
// The most bytes taken from the connection in one receive.
inline constexpr std::size_t maxReceive = 65536;

struct Result {
    enum class Kind { incomplete, bad, complete };
    Kind kind = Kind::incomplete;
    // For complete: the request line's first two words and the body's place
    // in the buffer.
    std::string method;
    std::string target;
    std::size_t bodyStart = 0;
    std::size_t bodyLength = 0;
};

// Parses everything received so far (common/HTTPHead.h: lines end in CR LF
// alone, no folded lines). A head ends at the first CR LF CR LF; without
// one, more than `maxHead` bytes are bad. The head must be UTF-8, hold at
// most `maxFields` header fields, and its request line must have at least
// two words. "Content-Length" (name matched without case) must be a decimal
// number from 0 to `maxBody`, an optional plus sign allowed; one without a
// value is skipped and a later one replaces an earlier one. Header lines
// without a colon and all other headers are ignored.
Result parse(common::ByteView buffer);

struct Target {
    std::string path;
    std::map<std::string, std::string> query;
    bool operator==(const Target&) const = default;
};

// The path and query of a request target that is a URL reference (a path
// with a query or an absolute URL), both percent-decoded ("+" stays "+").
// A target that is not a URL reference gives itself as the path and no query.
Target splitTarget(std::string_view target);

// Decodes %XX escapes; nothing when an escape is malformed or the result is
// not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// The text of an endpoint's address as the routes see it: cut at the first
// "%" (the scope), and an IPv4-mapped IPv6 address ("::ffff:a.b.c.d") as
// plain IPv4.
std::string addressText(std::string_view numericHost);

// "OK", "Bad Request", "Unauthorized", "Not Found", "Service Unavailable";
// any other status also reads "OK".
std::string_view reasonPhrase(int status);

// The head and body of an answer as sent: status line, Content-Type,
// Content-Length, "Connection: close", an empty line, the body.
common::Bytes serialize(const HTTPResponse& response);

}  // namespace tolvane::HTTPParser
