#include "HostCore/Clipboard/FileRequest.h"

#include <cctype>
#include <limits>
#include <string_view>
#include <vector>

#include "common/Strings.h"

namespace tolvane {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; nothing for a broken escape or a result that is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!common::isValidUtf8(out)) return std::nullopt;
    return out;
}

// Characters a URL reference may hold as they are (besides '%' escapes).
bool urlCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return false;
        default:
            return true;
    }
}

struct Target {
    std::string path;
    std::map<std::string, std::string> query;
};

// The path and query of an origin-form or absolute target.
std::optional<Target> parseTarget(std::string_view target) {
    for (const char c : target) {
        if (!urlCharacter(c) && c != '#') return std::nullopt;
    }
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
        const auto slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (rest.starts_with("//")) {
        return std::nullopt;  // a network-path reference names a host, not a path
    }
    Target t;
    const auto q = rest.find('?');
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
    const auto c = header("connection");
    return !(c && common::toLowerAscii(*c) == "close");
}

std::optional<std::string> FileRequest::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<FileRequest> FileRequest::parse(common::ByteView head) {
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    if (!common::isValidUtf8(text)) return std::nullopt;
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    // Request line: three words.
    std::vector<std::string_view> parts;
    {
        const std::string_view line = lines.front();
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            const std::size_t from = i;
            while (i < line.size() && line[i] != ' ') ++i;
            if (i > from) parts.push_back(line.substr(from, i - from));
        }
    }
    if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) return std::nullopt;

    FileRequest r;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        r.headers[common::toLowerAscii(common::trim(line.substr(0, colon)))] =
            std::string(common::trim(line.substr(colon + 1)));
    }
    if (r.headers.count("transfer-encoding")) return std::nullopt;
    if (const auto it = r.headers.find("content-length"); it != r.headers.end()) {
        const auto n = common::parseInteger(it->second, 0);
        if (!n) return std::nullopt;
        r.contentLength = *n;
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
