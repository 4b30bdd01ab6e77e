/*
 * Turns the text of an XML property list into a map of the root dictionary's values. A cursor
 * moves forward through the text, and each reader leaves it just past what it consumed.
 * Dictionaries, arrays and values call one another recursively, but only the root dictionary has a
 * place to store results; deeper levels pass a null target and are checked for form alone. Any
 * false return ends the whole parse, so no partly filled list reaches a caller. The typed getters
 * then look keys up in the finished map.
 */
#include "common/PropertyList.h"

#include <charconv>
#include <cstring>

#include "common/Files.h"
#include "common/Strings.h"

namespace common {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

// The name is a view into the parsed text, so a Tag is valid only while that text is.
struct Tag {
    std::string_view name;
    bool closing = false;
    bool empty = false;  // <name/>
};

}  // namespace

// A small recursive-descent reader of the XML subset that property lists
// use: a prolog (declaration, document type, comments), elements without
// mixed content, character and entity references, and CDATA sections.
class PropertyListParser {
public:
    explicit PropertyListParser(std::string_view s) : s_(s) {}

    std::optional<PropertyList> document() {
        // A UTF-8 byte order mark is three bytes long and may stand only at the very start.
        if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
        Tag tag;
        if (!skipMisc() || !readTag(tag) || tag.closing) return std::nullopt;
        const bool wrapped = tag.name == "plist";
        // The plist element is optional: a bare dict is accepted as the root too, and then no
        // closing plist tag is expected.
        if (wrapped) {
            if (tag.empty || !skipMisc() || !readTag(tag) || tag.closing) return std::nullopt;
        }
        if (tag.name != "dict") return std::nullopt;
        PropertyList list;
        if (!dict(tag, &list)) return std::nullopt;
        if (wrapped) {
            Tag end;
            if (!skipMisc() || !readTag(end) || !end.closing || end.name != "plist") return std::nullopt;
        }
        // Only white space, comments and the like may follow the root, so a second element or
        // stray text makes the document invalid.
        if (!skipMisc() || i_ != s_.size()) return std::nullopt;
        return list;
    }

private:
    bool at(std::string_view text) const { return s_.substr(i_).starts_with(text); }

    // Skips `text`'s end marker; false when it never comes.
    bool skipPast(std::string_view end) {
        const auto found = s_.find(end, i_);
        if (found == std::string_view::npos) return false;
        i_ = found + end.size();
        return true;
    }

    // White space, comments, processing instructions and the document type.
    bool skipMisc() {
        // Loops because these items can follow one another in any order, such as a declaration, a
        // line break, a comment and then the document type.
        for (;;) {
            while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
            if (at("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (at("<?")) {
                if (!skipPast("?>")) return false;
            } else if (at("<!DOCTYPE")) {
                // An internal subset in brackets may hold '>' of its own.
                const auto close = s_.find('>', i_);
                const auto open = s_.find('[', i_);
                // In `<!DOCTYPE plist [<!ENTITY a "b">]>` the first '>' belongs to the entity, and
                // '[' comes before it. The cursor therefore goes past "]" first, and the search
                // for ">" then finds the one that ends the document type.
                if (open != std::string_view::npos && open < close) {
                    i_ = open;
                    if (!skipPast("]")) return false;
                }
                if (!skipPast(">")) return false;
            } else {
                return true;
            }
        }
    }

    // Reads one opening, closing or empty tag. The cursor must be on '<'; on success it is just
    // past '>'.
    bool readTag(Tag& tag) {
        tag = {};
        if (i_ >= s_.size() || s_[i_] != '<') return false;
        ++i_;
        if (i_ < s_.size() && s_[i_] == '/') {
            tag.closing = true;
            ++i_;
        }
        const std::size_t start = i_;
        while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
        tag.name = s_.substr(start, i_ - start);
        if (tag.name.empty()) return false;
        // Attributes are skipped; a quoted value may hold '>' or '/'.
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '"' || c == '\'') {
                const auto end = s_.find(c, i_ + 1);
                if (end == std::string_view::npos) return false;
                i_ = end + 1;
            } else if (c == '>') {
                ++i_;
                return true;
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
                // A tag cannot be both closing and empty, so "</dict/>" is refused.
                if (tag.closing) return false;
                tag.empty = true;
                i_ += 2;
                return true;
            } else if (c == '<') {
                return false;
            } else {
                // An end tag may have white space after its name, as in "</dict >", but no
                // attributes.
                if (tag.closing && !isSpace(c)) return false;
                ++i_;
            }
        }
        return false;
    }

    // Decodes one reference, with the cursor on its '&', and appends the character to `out`.
    bool entity(std::string& out) {
        const auto semi = s_.find(';', i_);
        // Limits how far the ';' may be from the '&', so that a bare '&' does not pair with a
        // distant semicolon. "&#x10FFFF;" has a distance of 9 and fits.
        if (semi == std::string_view::npos || semi - i_ > 12) return false;
        const std::string_view name = s_.substr(i_ + 1, semi - i_ - 1);
        i_ = semi + 1;
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.starts_with('#')) {
            const bool hex = name.size() > 1 && name[1] == 'x';
            // For "#x41" the digits are "41" in base 16, for "#65" they are "65" in base 10; both
            // give 65, the letter A.
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // The number must use up all the digits: "4z" stops early and is refused, as is a
            // value too large for 32 bits.
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
            // Zero, surrogates and values past the last Unicode code point are no characters that
            // UTF-8 text here may hold.
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            appendUtf8(out, static_cast<char32_t>(cp));
        } else {
            return false;
        }
        return true;
    }

    // The character content of an element up to its end tag `</name>`.
    bool text(std::string_view name, std::string& out) {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '&') {
                if (!entity(out)) return false;
            } else if (c == '<') {
                if (at("<![CDATA[")) {
                    // CDATA content is copied as it stands, with no references decoded. The 9 is
                    // the length of "<![CDATA[".
                    const auto end = s_.find("]]>", i_ + 9);
                    if (end == std::string_view::npos) return false;
                    out.append(s_.substr(i_ + 9, end - i_ - 9));
                    i_ = end + 3;
                } else if (at("<!--")) {
                    if (!skipPast("-->")) return false;
                } else {
                    Tag end;
                    // Any other tag is a child element or a wrong end tag, and scalars may hold
                    // neither.
                    return readTag(end) && end.closing && end.name == name;
                }
            } else {
                out += c;
                ++i_;
            }
        }
        return false;
    }

    // Reads the value that `open` begins; stores scalars in `out` when given.
    bool value(const Tag& open, PropertyList::Value* out) {
        const auto name = open.name;
        // A nested dictionary is read without a target, so `out` keeps its initial monostate and
        // the key still counts as present.
        if (name == "dict") return dict(open, nullptr);
        if (name == "array") return array(open);
        if (name == "true" || name == "false") {
            if (!open.empty) {
                Tag end;
                while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
                if (!readTag(end) || !end.closing || end.name != name) return false;
            }
            if (out) *out = name == "true";
            return true;
        }
        std::string content;
        // An empty tag leaves the content empty: that is a valid string, but no valid integer or
        // real.
        if (!open.empty && !text(name, content)) return false;
        if (name == "string") {
            if (out) *out = std::move(content);
            return true;
        }
        if (name == "integer") {
            const auto digits = trim(content);
            std::int64_t v = 0;
            const char* first = digits.data();
            const char* last = digits.data() + digits.size();
            // std::from_chars accepts a leading '-' but not a '+', so the plus is stepped over.
            if (first != last && *first == '+') ++first;
            const auto [end, ec] = std::from_chars(first, last, v);
            // Refuses empty content, trailing characters as in "12x", and numbers outside the
            // 64-bit range.
            if (first == last || ec != std::errc() || end != last) return false;
            if (out) *out = v;
            return true;
        }
        if (name == "real") {
            const auto digits = trim(content);
            double v = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
            if (out) *out = v;
            return true;
        }
        if (name == "date" || name == "data") {
            if (out) *out = std::monostate{};
            return true;
        }
        return false;
    }

    bool array(const Tag& open) {
        if (open.empty) return true;
        // Bounds the recursion, since each level uses stack. The root dictionary counts as level
        // 1, so level 64 passes and level 65 fails. Failure paths need not lower the count,
        // because the parse ends there.
        if (++depth_ > PropertyList::maxDepth) return false;
        for (;;) {
            Tag tag;
            if (!skipMisc() || !readTag(tag)) return false;
            if (tag.closing) {
                --depth_;
                return tag.name == "array";
            }
            if (!value(tag, nullptr)) return false;
        }
    }

    bool dict(const Tag& open, PropertyList* top) {
        if (open.empty) return true;
        if (++depth_ > PropertyList::maxDepth) return false;
        for (;;) {
            Tag tag;
            if (!skipMisc() || !readTag(tag)) return false;
            if (tag.closing) {
                --depth_;
                return tag.name == "dict";
            }
            // Keys and values must alternate, so a value without a key before it is refused.
            if (tag.name != "key") return false;
            std::string key;
            if (!tag.empty && !text("key", key)) return false;
            Tag valueTag;
            if (!skipMisc() || !readTag(valueTag) || valueTag.closing) return false;
            PropertyList::Value v;
            // The value is read in full even when nothing is stored, because the cursor must end
            // up past it and its form must be valid.
            if (!value(valueTag, top ? &v : nullptr)) return false;
            // A key given twice keeps its first value.
            if (top) top->entries_.emplace(std::move(key), std::move(v));
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

std::optional<PropertyList> PropertyList::parse(std::string_view xml) {
    // The encoding is checked once here, so the parser can copy runs of text byte by byte without
    // checking them again.
    if (xml.size() > maxBytes || !isValidUtf8(xml)) return std::nullopt;
    return PropertyListParser(xml).document();
}

std::optional<PropertyList> PropertyList::read(const std::filesystem::path& file) {
    const auto text = readTextFile(file, maxBytes);
    if (!text) return std::nullopt;
    return parse(*text);
}

namespace {

// The stored type must match exactly, with no conversion: an <integer> asked for as a real gives
// nothing, just like a missing key.
template <class T>
std::optional<T> get(const std::map<std::string, PropertyList::Value, std::less<>>& entries, std::string_view key) {
    const auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    if (const auto* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> PropertyList::text(std::string_view key) const {
    return get<std::string>(entries_, key);
}
std::optional<bool> PropertyList::boolean(std::string_view key) const {
    return get<bool>(entries_, key);
}
std::optional<std::int64_t> PropertyList::integer(std::string_view key) const {
    return get<std::int64_t>(entries_, key);
}
std::optional<double> PropertyList::real(std::string_view key) const {
    return get<double>(entries_, key);
}
bool PropertyList::contains(std::string_view key) const {
    return entries_.find(key) != entries_.end();
}

// Works in one pass over the input, so the '&' of an inserted entity is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string plistEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace common
