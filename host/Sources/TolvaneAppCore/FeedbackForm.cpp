/*
 * Prepares and judges the text of a feedback report. Text is decoded from UTF-8 into code points,
 * trimmed at both ends, and then counted in characters as a reader sees them, so one emoji built
 * of several code points costs one. The counter line, the limit check and the send check each trim
 * the message before counting, so they agree on the same number. No state is kept between calls.
 */
#include "TolvaneAppCore/FeedbackForm.h"

#include <cstdint>
#include <vector>

namespace tolvane::feedback {

namespace {

// The lead byte gives the sequence length. A stray byte, or a sequence cut off by the end of the
// text, is taken as one code point of one byte, so the loop moves on and never reads past the end.
std::vector<std::uint32_t> codePoints(std::string_view s) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
        if (i + n > s.size()) n = 1;
        std::uint32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

bool extends(std::uint32_t cp) {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
           (cp >= 0xE0100 && cp <= 0xE01EF) || (cp >= 0x1F3FB && cp <= 0x1F3FF) || (cp >= 0xE0020 && cp <= 0xE007F);
}

bool regionalIndicator(std::uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

bool isSpace(std::uint32_t cp) {
    return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Byte offset of the first and past the last code point that is not white space.
std::string trimmed(std::string_view s, bool (*drop)(std::uint32_t)) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    std::vector<std::pair<std::size_t, std::uint32_t>> cps;
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
        if (i + n > s.size()) n = 1;
        cps.emplace_back(i, codePoints(s.substr(i, n)).front());
        i += n;
    }
    std::size_t first = 0;
    while (first < cps.size() && drop(cps[first].second)) ++first;
    std::size_t last = cps.size();
    while (last > first && drop(cps[last - 1].second)) --last;
    // Nothing but dropped characters, or empty input, ends here; `cps[first]` below needs at least
    // one kept entry.
    if (first == last) return {};
    begin = cps[first].first;
    // The end is where the first dropped trailing character starts, which keeps a multi-byte last
    // character whole.
    end = last < cps.size() ? cps[last].first : s.size();
    return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string trimmedMessage(std::string_view message) { return trimmed(message, &isSpace); }

std::string trimmedEmail(std::string_view email) {
    return trimmed(email, [](std::uint32_t cp) { return cp == ' ' || cp == '\t'; });
}

std::size_t characterCount(std::string_view text) {
    const auto cps = codePoints(text);
    std::size_t count = 0;
    bool joinNext = false;
    bool pendingRegional = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const std::uint32_t cp = cps[i];
        if (cp == 0x200D) {
            // A joiner at the very start has no left neighbour, so it is neither counted nor
            // allowed to swallow what follows.
            joinNext = count > 0;
            continue;
        }
        if (joinNext) {
            joinNext = false;
            continue;
        }
        // A combining mark with nothing before it falls through and counts as one.
        if (extends(cp) && count > 0) continue;
        if (regionalIndicator(cp)) {
            // The second indicator of a pair completes the flag already counted, so four
            // indicators give 2 and three also give 2.
            if (pendingRegional) {
                pendingRegional = false;
                continue;
            }
            pendingRegional = true;
        } else {
            pendingRegional = false;
        }
        ++count;
    }
    return count;
}

bool overLimit(std::string_view message) { return characterCount(trimmedMessage(message)) > limit; }

std::string counter(std::string_view message) {
    const std::size_t n = characterCount(trimmedMessage(message));
    return std::to_string(n) + (n > limit ? " of 5,000 characters" : " of 5,000");
}

bool canSend(std::string_view message, bool busy) {
    const std::string t = trimmedMessage(message);
    return !busy && !t.empty() && characterCount(t) <= limit;
}

}  // namespace tolvane::feedback
