#pragma once
// Reading XML property lists, the format of the information file
// ("Contents/Info.plist") that an application folder carries. What callers
// need of such a file are the scalar values of its top-level dictionary, so
// that is what a PropertyList holds: text, Boolean, integer and real values by
// key. Nested dictionaries and arrays, dates and data are checked for form and
// kept only as "present". Binary property lists are not read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace common {

class PropertyList {
public:
    // Documents larger than this are refused before they are read.
    static constexpr std::size_t maxBytes = 1u << 20;
    // Deepest nesting of dictionaries and arrays that is accepted.
    static constexpr int maxDepth = 64;

    // A document whose root value is a dictionary; nothing when the text is
    // not a well-formed property list (or not UTF-8, or too large or deep).
    static std::optional<PropertyList> parse(std::string_view xml);
    // The same for a file; nothing also when it cannot be read.
    static std::optional<PropertyList> read(const std::filesystem::path& file);

    // The value under `key` when it has that type.
    std::optional<std::string> text(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> real(std::string_view key) const;
    // Whether the dictionary has `key`, whatever its value.
    bool contains(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }

    // A value of the top-level dictionary: monostate stands for the kinds
    // that are not kept (dictionary, array, date, data).
    using Value = std::variant<std::monostate, std::string, bool, std::int64_t, double>;

private:
    friend class PropertyListParser;
    std::map<std::string, Value, std::less<>> entries_;
};

// `text` for a <string> or <key> of a property list being written: "&", "<"
// and ">" become "&amp;", "&lt;" and "&gt;"; the rest stays as it is.
std::string plistEscaped(std::string_view text);

}  // namespace common
