#pragma once
// A compiled dconf database as dconf itself reads it: the GVDB file that
// "dconf compile" and "dconf update" write (little-endian, as they write it
// on this machine), looked up as dconf looks a key up (its hash, its bloom
// filter, its bucket, the key's name through its parent items), and the
// values this host reads from one (a list of texts, a flag) decoded from their
// serialized GVariant as GLib decodes them: a value that is not in normal form
// reads as GLib would read it (an empty list, false).
//
// Pure: bytes in, values out; every offset and size is checked against the
// file before it is used; fuzzed (DconfDatabase_fuzz).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"

namespace tolvane {

class DconfDatabase {
public:
    // A larger file is not read.
    static constexpr std::size_t maxBytes = 16u << 20;

    // None unless `bytes` is a GVDB file of version 0 whose root table lies
    // within it (what dconf opens; anything else it treats as no database).
    // The bytes are copied.
    static std::optional<DconfDatabase> parse(common::ByteView bytes);

    // A stored value: its GVariant type text ("as", "b", ...) and its bytes.
    // A value whose variant dconf cannot unwrap reads as the unit type "()".
    struct Value {
        std::string type;
        common::Bytes bytes;
        bool operator==(const Value&) const = default;
    };

    // The value of `key` ("/org/gnome/shell/enabled-extensions"); none when
    // the database has none.
    std::optional<Value> value(std::string_view key) const;
    // Whether the database locks `key` (its ".locks" table names it).
    bool locks(std::string_view key) const;

    // A list of texts ("as"); none for a value of another type. Elements GLib
    // would read as empty texts (no terminating nul, a nul inside) are empty.
    static std::optional<std::vector<std::string>> texts(const Value& value);
    // A flag ("b"); none for a value of another type.
    static std::optional<bool> flag(const Value& value);

private:
    struct Table {
        std::uint32_t bloomStart = 0, bloomWords = 0, bloomShift = 0;
        std::uint32_t bucketsStart = 0, buckets = 0;
        std::uint32_t itemsStart = 0, items = 0;
    };
    DconfDatabase() = default;
    static std::optional<Table> table(const common::Bytes& file, std::uint32_t start, std::uint32_t end);
    // The item named `key` of type `type` in `table`; its index.
    std::optional<std::uint32_t> lookup(const Table& table, std::string_view key, char type) const;
    bool nameIs(const Table& table, std::uint32_t item, std::string_view key) const;
    const std::uint8_t* item(const Table& table, std::uint32_t index) const;

    common::Bytes file_;
    Table root_;
    std::optional<Table> locks_;
};

}  // namespace tolvane
