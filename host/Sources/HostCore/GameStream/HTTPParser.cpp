/*
 * Turns the bytes a connection has received so far into a request, and a response back into bytes.
 * parse keeps no state between calls: the caller appends to its buffer and passes the whole of it
 * again while the result is incomplete. The target it returns is still raw, and splitTarget then
 * checks its characters, splits it and decodes the pieces. Decoding comes last so that an escaped
 * delimiter counts as data.
 */
#include "HostCore/GameStream/HTTPParser.h"

#include <algorithm>
#include <charconv>

#include "common/HTTPHead.h"
#include "common/IPAddress.h"
#include "common/Strings.h"

namespace tolvane::HTTPParser {

namespace {

// Plain ASCII ranges do not depend on the locale, and UTF-8 bytes from 0x80 up, negative where
// char is signed, simply fail the test.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

// Every character is allowed by `allowed` or starts a well-formed %XX escape.
template <class Allowed>
bool validComponent(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it
            // before text[2] is read.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Callers check with isHex first; another character would fall through to the last line and give a
// meaningless number.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

Result parse(common::ByteView buffer) {
    Result result;
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    const auto headEnd = common::http::headEnd(text);
    if (!headEnd) {
        result.kind = buffer.size() <= maxHead ? Result::Kind::incomplete : Result::Kind::bad;
        return result;
    }
    // From here each early return reports bad, unless the kind is set again first.
    result.kind = Result::Kind::bad;
    const std::size_t bodyStart = *headEnd;
    // headEnd gives the offset just past the blank line, so the four bytes of CR LF CR LF come
    // off: a body at 48 means a head of 44 bytes.
    const std::size_t end = bodyStart - 4;
    // The size test above covers only a buffer without a blank line; an oversized head that
    // arrives together with its end is caught here.
    if (end > maxHead) return result;
    const std::string_view headText = text.substr(0, end);
    if (!common::isValidUtf8(headText)) return result;

    common::http::Head head;
    if (common::http::splitHead(headText, {.maxFields = maxFields, .skipNoColon = true}, head) != common::http::HeadError::none) return result;
    std::vector<std::string_view> words = common::http::words(head.startLine);
    // The version is not looked at, so "GET /" is enough.
    if (words.size() < 2) return result;
    result.method = std::string(words[0]);
    result.target = std::string(words[1]);
    // A length without a value is skipped; a later one replaces an earlier one.
    const auto length = common::http::contentLength(
        head, {.max = maxBody, .sign = common::http::Sign::plus, .emptyIsAbsent = true, .duplicates = common::http::Duplicates::lastWins});
    using LengthKind = common::http::BodyLength::Kind;
    if (length.kind == LengthKind::invalid || length.kind == LengthKind::tooLarge) return result;
    const std::size_t contentLength = static_cast<std::size_t>(length.value);

    // The head end lies within the buffer, so the subtraction cannot wrap. Bytes beyond the
    // declared length are left alone and do not count as an error.
    if (buffer.size() - bodyStart < contentLength) {
        result.kind = Result::Kind::incomplete;
        return result;
    }
    result.kind = Result::Kind::complete;
    result.bodyStart = bodyStart;
    result.bodyLength = contentLength;
    return result;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    // An escape shrinks from three bytes to one, so the result never outgrows the input.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        // "%2B" gives 2 * 16 + 11 = 43, which is "+".
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    // The check waits for the whole result because one character can span several escapes:
    // "%C3%A9" is valid only as a pair, while "%FF" alone fails.
    if (!common::isValidUtf8(out)) return std::nullopt;
    return out;
}

Target splitTarget(std::string_view target) {
    Target raw{std::string(target), {}};

    std::string_view rest = target;
    // An optional fragment ends the reference.
    std::string_view fragment;
    // The fragment goes before the query is looked for, so the "?" in "/p#f?x=1" does not start a
    // query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":",
    // all before the first "/".
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    // A colon after the first slash belongs to the path, as in "/a:b", and is not taken for the
    // end of a scheme.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        const std::string_view scheme = rest.substr(0, colon);
        if (scheme.empty() || !isAlpha(scheme.front())) return raw;
        for (const char c : scheme) {
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return raw;
        }
        rest = rest.substr(colon + 1);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto pathStart = rest.find('/');
        const std::string_view authority = rest.substr(0, pathStart);
        if (!validComponent(authority, [](char c) {
                return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']';
            })) {
            return raw;
        }
        rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    }
    const auto queryChar = [](char c) { return isPchar(c) || c == '/' || c == '?'; };
    if (!validComponent(rest, [](char c) { return isPchar(c) || c == '/'; })) return raw;
    if (query && !validComponent(*query, queryChar)) return raw;
    // The fragment is not returned, but a character not allowed in it still makes the whole target
    // count as no URL reference.
    if (!validComponent(fragment, queryChar)) return raw;

    Target out;
    const auto path = percentDecode(rest);
    // The escapes are well formed by now, so decoding fails only when the bytes are not UTF-8;
    // "/%FF" then stays as written.
    out.path = path ? *path : std::string(rest);
    if (query && !query->empty()) {
        for (const auto& item : common::split(*query, '&', true)) {
            const auto eq = item.find('=');
            // Without "=", eq is npos and the whole item becomes the name. Only the first "="
            // splits, before decoding: "k%3D=v=w" gives the name "k=" and the value "v=w".
            const std::string_view rawName = std::string_view(item).substr(0, eq);
            const std::string_view rawValue =
                eq == std::string::npos ? std::string_view() : std::string_view(item).substr(eq + 1);
            const auto name = percentDecode(rawName);
            const auto value = percentDecode(rawValue);
            // Text that does not decode to UTF-8 is kept raw as a name but becomes empty as a
            // value. Assigning through the map lets a repeated name overwrite the earlier value.
            out.query[name ? *name : std::string(rawName)] = value ? *value : std::string();
        }
    }
    return out;
}

std::string addressText(std::string_view numericHost) {
    // The scope is cut off before the mapping is undone; without a "%", find returns npos and
    // substr keeps the whole text.
    return std::string(common::withoutIPv4Mapping(numericHost.substr(0, numericHost.find('%'))));
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

common::Bytes serialize(const HTTPResponse& response) {
    // Content-Length counts the bytes of the body, which is appended unchanged after the blank
    // line.
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reasonPhrase(response.status)) +
                       "\r\nContent-Type: " + response.contentType +
                       "\r\nContent-Length: " + std::to_string(response.body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    common::Bytes out = common::toBytes(head);
    common::append(out, response.body);
    return out;
}

}  // namespace tolvane::HTTPParser
