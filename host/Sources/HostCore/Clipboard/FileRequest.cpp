/*
 * Turns the bytes of one HTTP request head into a FileRequest, or into nothing when the head
 * breaks the rules. parse() checks the encoding, splits the head, checks the request line and the
 * body's framing, and then fills in the fields; parseTarget() takes the target apart and
 * percentDecoded() decodes its pieces. A target that parseTarget() rejects doesn't fail the head:
 * its raw text becomes the path, with no query.
 */
#include "HostCore/Clipboard/FileRequest.h"

#include <cctype>
#include <limits>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "common/HTTPHead.h"
#include "common/Strings.h"

namespace tolvane {

namespace {

// Percent-decoding; nothing for a broken escape or a result that is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both hex digits must be there: for a text ending in "%4", i + 2 equals the size and the
        // escape is refused.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = common::hexValue(static_cast<unsigned char>(s[i + 1]));
        const int lo = common::hexValue(static_cast<unsigned char>(s[i + 2]));
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Checked after decoding, since escapes can spell bytes that aren't UTF-8, such as %ff.
    if (!common::isValidUtf8(out)) return std::nullopt;
    return out;
}

// Characters a URL reference may hold as they are (besides '%' escapes).
bool urlCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Spaces, control characters, DEL and bytes outside ASCII have to come as escapes.
    if (u <= 0x20 || u >= 0x7F) return false;
    switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return false;
        default:
            return true;
    }
}

// Both members hold decoded text, so a '/' sent as %2F can't be told from a separator in the path.
struct Target {
    std::string path;
    std::map<std::string, std::string> query;
};

// The path and query of an origin-form or absolute target.
std::optional<Target> parseTarget(std::string_view target) {
    for (const char c : target) {
        if (!urlCharacter(c) && c != '#') return std::nullopt;
    }
    // The fragment is cut off before the query is looked for, so a '?' behind the '#' starts no
    // query.
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    std::string_view rest = target;
    if (!rest.starts_with("/")) {
        // scheme "://" authority path
        const auto colon = rest.find("://");
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        for (const char c : rest.substr(0, colon)) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
        }
        rest = rest.substr(colon + 3);
        // The authority ends at the first '/' or '?'. With neither, the path is empty.
        const auto slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (rest.starts_with("//")) {
        return std::nullopt;  // a network-path reference names a host, not a path
    }
    Target t;
    const auto q = rest.find('?');
    // Split first and decode afterwards: an escaped '?', '&' or '=' is data and must not divide
    // the text. Without a '?', q is npos and substr() takes everything.
    const auto path = percentDecoded(rest.substr(0, q));
    if (!path) return std::nullopt;
    t.path = *path;
    if (q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        while (!query.empty()) {
            const auto amp = query.find('&');
            const std::string_view item = query.substr(0, amp);
            if (!item.empty()) {
                const auto eq = item.find('=');
                const auto name = percentDecoded(item.substr(0, eq));
                const auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                                 : percentDecoded(item.substr(eq + 1));
                if (!name || !value) return std::nullopt;
                t.query[*name] = *value;
            }
            if (amp == std::string_view::npos) break;
            query = query.substr(amp + 1);
        }
    }
    return t;
}

}  // namespace

bool FileRequest::keepAlive() const {
    // Without the header the answer is true, whichever HTTP/1 version the request line named.
    const auto c = header("connection");
    return !(c && common::toLowerAscii(*c) == "close");
}

std::optional<std::string> FileRequest::header(const std::string& lowerName) const {
    // parse() stores the names in lower case, so a name given with capitals finds nothing.
    const auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<FileRequest> FileRequest::parse(common::ByteView head) {
    namespace http = common::http;
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    if (!common::isValidUtf8(text)) return std::nullopt;
    http::Head fields;
    if (http::splitHead(text, {.maxFields = maxFields, .allowLeadingBlank = true, .trimNames = true}, fields) !=
        http::HeadError::none) {
        return std::nullopt;
    }
    // Request line: three words.
    const std::vector<std::string_view> parts = http::words(fields.startLine);
    if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) return std::nullopt;
    // The connection stays open for the next request, so the body's end must
    // be beyond doubt: no transfer coding, and lengths that agree.
    if (http::hasTransferEncoding(fields)) return std::nullopt;
    // The maximum keeps the cast to int64 below within range. Signs are let through, so "+5" reads
    // as 5 and "-0" as 0.
    const auto length = http::contentLength(fields, {.max = std::numeric_limits<std::int64_t>::max(), .sign = http::Sign::any});
    if (length.kind == http::BodyLength::Kind::invalid || length.kind == http::BodyLength::Kind::tooLarge) {
        return std::nullopt;
    }

    FileRequest r;
    r.contentLength = static_cast<std::int64_t>(length.value);
    for (const auto& f : fields.fields) {
        // When a header is sent twice, the later value replaces the earlier one.
        r.headers[common::toLowerAscii(f.name)] = std::string(common::trim(f.value));
    }
    r.method = std::string(parts[0]);
    if (auto target = parseTarget(parts[1])) {
        r.path = std::move(target->path);
        r.query = std::move(target->query);
    } else {
        r.path = std::string(parts[1]);
    }
    return r;
}

}  // namespace tolvane
