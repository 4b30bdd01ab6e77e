/*
 * Splits a received HTTP/1.x head into views and works out how its body is framed. A caller finds
 * the end of the head with headEnd and passes the part before the blank line to splitHead; the
 * resulting Head feeds the length and transfer coding checks, and its start line feeds words or
 * statusCode. decodeChunked takes the bytes after the head. The views point into the caller's
 * buffer, which must stay alive and unchanged while they are used.
 */
#include "common/HTTPHead.h"

#include <algorithm>

#include "common/Strings.h"

namespace common::http {

namespace {

constexpr std::string_view kCRLF = "\r\n";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An empty result means malformed or too large; `tooLarge` is set only in the second case and
// never cleared, so the caller starts it at false.
std::optional<std::uint64_t> lengthValue(std::string_view text, const LengthRules& rules, bool& tooLarge) {
    text = trimBlanks(text);
    bool negative = false;
    if (rules.sign != Sign::none && !text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    } else if (rules.sign == Sign::any && !text.empty() && text.front() == '-') {
        text.remove_prefix(1);
        negative = true;
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, which could wrap. With value 1844674407370955161 a digit 5
        // still fits, giving UINT64_MAX, and a digit 6 does not.
        if (value > (UINT64_MAX - digit) / 10) {
            tooLarge = true;
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (negative && value != 0) return std::nullopt;
    if (value > rules.max) {
        tooLarge = true;
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::size_t> headEnd(std::string_view received) {
    const auto at = received.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

std::vector<std::string_view> Head::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : fields) {
        if (equalsIgnoringAsciiCase(f.name, name)) out.push_back(f.value);
    }
    return out;
}

HeadError splitHead(std::string_view head, const HeadRules& rules, Head& out) {
    out = {};
    if (head.ends_with(kCRLF)) head.remove_suffix(kCRLF.size());
    bool first = true;
    std::size_t pos = 0;
    // With `<=` an empty head still passes once and gives an empty start line. After the last line
    // `pos` lies beyond the size and the loop ends.
    while (pos <= head.size()) {
        std::size_t end = head.find(kCRLF, pos);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(pos, end - pos);
        pos = end + kCRLF.size();
        // The line was cut at the first CR LF, so a CR or LF still in it stands alone.
        if (line.find_first_of("\r\n") != std::string_view::npos) return HeadError::lineBreak;
        if (first) {
            out.startLine = line;
            first = false;
            continue;
        }
        if (line.empty()) continue;
        if (isBlank(line.front()) && !rules.allowLeadingBlank) return HeadError::folded;
        const auto colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
        if (rules.trimNames) name = trimBlanks(name);
        if (colon == std::string_view::npos || name.empty()) {
            if (rules.skipNoColon) continue;
            return HeadError::noColon;
        }
        // Checked before adding, so exactly `maxFields` fields pass; skipped lines do not count.
        if (out.fields.size() == rules.maxFields) return HeadError::tooManyFields;
        out.fields.push_back({name, line.substr(colon + 1)});
    }
    return HeadError::none;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t from = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > from) out.push_back(line.substr(from, i - from));
    }
    return out;
}

std::optional<int> statusCode(std::string_view line) {
    // Index 7 is the minor version, which may be any character, 8 the space and 9 to 11 the
    // digits, so 12 is the shortest length.
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return std::nullopt;
    if (line.size() > 12 && line[12] != ' ') return std::nullopt;
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

BodyLength contentLength(const Head& head, const LengthRules& rules) {
    BodyLength out;
    for (const auto& text : head.values("Content-Length")) {
        if (rules.emptyIsAbsent && trimBlanks(text).empty()) continue;
        bool tooLarge = false;
        const auto value = lengthValue(text, rules, tooLarge);
        // Parsing comes before the duplicate rules, so a bad later field spoils the result even
        // with `firstWins`.
        if (!value) return {tooLarge ? BodyLength::Kind::tooLarge : BodyLength::Kind::invalid, 0};
        if (out.kind == BodyLength::Kind::valid) {
            if (rules.duplicates == Duplicates::firstWins) continue;
            // Numbers are compared, not text: "5" and "05" agree, while "5" and "7" are invalid.
            if (rules.duplicates == Duplicates::mustAgree && *value != out.value) return {BodyLength::Kind::invalid, 0};
        }
        out = {BodyLength::Kind::valid, *value};
    }
    return out;
}

bool hasTransferEncoding(const Head& head) { return !head.values("Transfer-Encoding").empty(); }

bool isChunked(const Head& head) {
    const auto codings = head.values("Transfer-Encoding");
    if (codings.empty()) return false;
    // The last coding of the last field decides: "gzip, chunked" is chunked, "chunked, gzip" is
    // not.
    std::string_view last = codings.back();
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    return equalsIgnoringAsciiCase(trimBlanks(last), "chunked");
}

// Nothing is kept between calls: after `incomplete`, call again with the whole body from its first
// byte plus what has arrived since.
Chunked decodeChunked(std::string_view received, std::size_t maxBody, std::string& body) {
    body.clear();
    std::size_t pos = 0;
    for (;;) {
        const auto eol = received.find(kCRLF, pos);
        if (eol == std::string_view::npos) return {};
        std::string_view line = received.substr(pos, eol - pos);
        if (const auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
        line = trimBlanks(line);
        if (line.empty()) return {Chunked::Kind::bad, 0};
        std::uint64_t size = 0;
        for (const char c : line) {
            const int d = hexDigit(c);
            if (d < 0) return {Chunked::Kind::bad, 0};
            // A larger value has one of its top four bits set, which the multiplication by 16
            // would push out.
            if (size > (UINT64_MAX >> 4)) return {Chunked::Kind::tooLarge, 0};
            size = size * 16 + static_cast<std::uint64_t>(d);
        }
        pos = eol + kCRLF.size();
        if (size == 0) {
            // Trailer lines, then the blank line.
            for (;;) {
                const auto end = received.find(kCRLF, pos);
                if (end == std::string_view::npos) return {};
                // For "0\r\n\r\n" `pos` is 3 and the next CR LF is right there, so 5 bytes are
                // consumed.
                const bool blank = end == pos;
                pos = end + kCRLF.size();
                if (blank) return {Chunked::Kind::complete, pos};
            }
        }
        // `body` never exceeds `maxBody`, so the subtraction cannot wrap, as adding a huge `size`
        // could. With a limit of 10 and 6 bytes held, a chunk of 5 is refused after up to 4 of its
        // bytes are kept.
        if (size > maxBody - body.size()) {
            const std::size_t room = maxBody - body.size();
            body.append(received.substr(pos, std::min(room, received.size() - pos)));
            return {Chunked::Kind::tooLarge, 0};
        }
        // A chunk is taken only once its data and closing CR LF are both there; a part of one is
        // not added to `body`.
        if (received.size() - pos < size + kCRLF.size()) return {};
        body.append(received.substr(pos, static_cast<std::size_t>(size)));
        pos += static_cast<std::size_t>(size);
        if (received.substr(pos, kCRLF.size()) != kCRLF) return {Chunked::Kind::bad, 0};
        pos += kCRLF.size();
    }
}

}  // namespace common::http
