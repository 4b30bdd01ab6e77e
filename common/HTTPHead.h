#pragma once
// The head of an HTTP/1.1 message, as received from a peer: the start line
// (a request line or a status line), the header fields, and the framing of
// the body (Content-Length, or a chunked transfer coding). No I/O.
//
// Rules every user shares: lines end in CR LF; a CR or LF elsewhere in the
// head, and a field line that begins with a space or tab (obsolete line
// folding), make the head bad. Each user states its own limits and decides
// what it answers to a head it refuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::http {

// The index just past the blank line (CR LF CR LF) that ends the head in
// `received`, or nothing while there is none.
std::optional<std::size_t> headEnd(std::string_view received);

struct Field {
    std::string_view name;   // the text before the first colon, as sent
    std::string_view value;  // the text after it, as sent
};

struct Head {
    std::string_view startLine;
    std::vector<Field> fields;

    // The values of the fields of that name (ASCII case ignored, the name
    // must match exactly otherwise), in the order sent.
    std::vector<std::string_view> values(std::string_view name) const;
};

enum class HeadError {
    none,
    lineBreak,      // a CR or LF that is not part of a CR LF pair
    folded,         // a field line that begins with a space or tab
    noColon,        // a field line without a colon, or with nothing before it
    tooManyFields,
};

struct HeadRules {
    std::size_t maxFields = 100;
    // A field line without a colon (or an empty one) is left out; else bad.
    bool skipNoColon = false;
    // A line that begins with a space or tab is an ordinary field line
    // (its name trimmed where `trimNames`); else it is folding, and bad.
    bool allowLeadingBlank = false;
    // Spaces and tabs around a field name are dropped; else they stay, and
    // such a name matches no other.
    bool trimNames = false;
};

// Splits a head without its blank line into the start line and the fields.
// A CR LF at the very end of the head ends its last line; empty lines are
// left out. The views point into `head`.
HeadError splitHead(std::string_view head, const HeadRules& rules, Head& out);

// The words of a start line: runs of spaces separate them.
std::vector<std::string_view> words(std::string_view line);

// The status code of a status line ("HTTP/1.x" SP three digits, then SP and
// a reason or nothing); nothing when it is not one.
std::optional<int> statusCode(std::string_view line);

// Spaces and tabs removed from both ends.
std::string_view trimBlanks(std::string_view text);

enum class Duplicates { lastWins, firstWins, mustAgree };

enum class Sign {
    none,  // digits alone
    plus,  // an optional "+" before the digits
    any,   // an optional "+" or "-": a signed decimal, of which "-0" alone is not negative
};

struct LengthRules {
    std::uint64_t max = UINT64_MAX;
    Sign sign = Sign::none;
    bool emptyIsAbsent = false;  // a field of blanks alone is left out (else invalid)
    Duplicates duplicates = Duplicates::mustAgree;
};

struct BodyLength {
    enum class Kind { absent, valid, invalid, tooLarge };
    Kind kind = Kind::absent;
    std::uint64_t value = 0;
};

// The Content-Length of a head: the value trimmed of blanks must be decimal
// digits (with a sign where the rules allow one) no greater than the rules'
// maximum. Several fields are resolved as the rules say; with `mustAgree`,
// fields that differ are invalid.
BodyLength contentLength(const Head& head, const LengthRules& rules);

// True when the head has a Transfer-Encoding field, whatever its value.
bool hasTransferEncoding(const Head& head);
// True when the last transfer coding named is "chunked".
bool isChunked(const Head& head);

struct Chunked {
    enum class Kind { incomplete, complete, bad, tooLarge };
    Kind kind = Kind::incomplete;
    std::size_t consumed = 0;  // complete: the bytes of the chunked body, trailers included
};

// Decodes a chunked body from the start of `received` into `body`: chunk
// sizes are hexadecimal (extensions after ";" ignored) and may not overflow
// or take the body past `maxBody` bytes; each chunk ends in CR LF; the last
// chunk (size 0) is followed by trailer lines and a blank line. `body` is
// rewritten on each call and holds the data of the chunks read so far; when
// the body is too large, its first `maxBody` bytes as far as received.
Chunked decodeChunked(std::string_view received, std::size_t maxBody, std::string& body);

}  // namespace common::http
