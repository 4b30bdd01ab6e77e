#include "HostCore/System/DconfDatabase.h"

#include <cstring>

namespace tolvane {

namespace {

// The file's layout (GVDB, version 0), every number little-endian:
//   header   "GVariant" version:u32 options:u32 root:pointer        (24 bytes)
//   pointer  start:u32 end:u32, offsets into the file
//   table    bloomHeader:u32 (words in the low 27 bits, the shift above)
//            buckets:u32, the bloom words, the buckets (each the index of
//            its first item), the items (24 bytes each)
//   item     hash:u32 parent:u32 keyStart:u32 keySize:u16 type:u8 unused:u8
//            value:pointer; type 'v' a value, 'H' a table, 'L' a list
constexpr std::size_t kHeaderBytes = 24;
constexpr std::size_t kItemBytes = 24;
constexpr std::uint32_t kNoParent = 0xffffffffu;

// The bytes a pointer names, as GVDB checks them; none when it points
// outside the file or is not aligned.
std::optional<std::pair<std::uint32_t, std::uint32_t>> dereference(const common::Bytes& file, const std::uint8_t* pointer,
                                                                    std::uint32_t alignment) {
    const std::uint32_t start = common::loadLE32(pointer);
    const std::uint32_t end = common::loadLE32(pointer + 4);
    if (start > end || end > file.size() || (start & (alignment - 1)) != 0) return std::nullopt;
    return std::make_pair(start, end);
}

// GVDB's hash of a key: djb's, over signed characters.
std::uint32_t hashOf(std::string_view key) {
    std::uint32_t hash = 5381;
    for (const char c : key) hash = hash * 33 + static_cast<std::uint32_t>(static_cast<signed char>(c));
    return hash;
}

// The size of a framing offset in a GVariant container of `size` bytes.
std::size_t offsetSize(std::size_t size) {
    if (size <= 0xff) return 1;
    if (size <= 0xffff) return 2;
    if (size <= 0xffffffffu) return 4;
    return 8;
}

std::uint64_t readOffset(const std::uint8_t* at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t(at[i]) << (8 * i);
    return value;
}

// A GVariant string's text; empty when GLib would read it so (no nul at its
// end, a nul inside).
std::string textOf(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || data[size - 1] != 0) return {};
    const std::string_view text(reinterpret_cast<const char*>(data), size - 1);
    if (text.find('\0') != std::string_view::npos) return {};
    return std::string(text);
}

// The few GVariant types this reads, and the check that a type text is one
// whole definite type as GLib scans it: for a variant's child, anything
// other than a plain definite type makes the unit.
bool isDefiniteType(std::string_view type) {
    std::size_t at = 0;
    // One complete type from `at`; false when it is not one.
    const auto scan = [&](auto& self, int depth) -> bool {
        if (depth > 64 || at >= type.size()) return false;
        const char c = type[at++];
        switch (c) {
            case 'b': case 'y': case 'n': case 'q': case 'i': case 'u': case 'x': case 't': case 'h': case 'd':
            case 's': case 'o': case 'g': case 'v':
                return true;
            case 'a': case 'm': return self(self, depth + 1);
            case '(':
                while (at < type.size() && type[at] != ')')
                    if (!self(self, depth + 1)) return false;
                if (at >= type.size()) return false;
                ++at;
                return true;
            case '{':
                // A dictionary entry: a basic key type, then any type.
                if (at >= type.size() || std::string_view("bynqiuxthdsog").find(type[at]) == std::string_view::npos)
                    return false;
                ++at;
                if (!self(self, depth + 1) || at >= type.size() || type[at] != '}') return false;
                ++at;
                return true;
            default: return false;
        }
    };
    return scan(scan, 0) && at == type.size();
}

// The size of a basic type of fixed size; 0 for the others (this reads no
// fixed-size containers).
std::size_t fixedSize(std::string_view type) {
    if (type.size() != 1) return 0;
    switch (type[0]) {
        case 'b': case 'y': return 1;
        case 'n': case 'q': return 2;
        case 'i': case 'u': case 'h': return 4;
        case 'x': case 't': case 'd': return 8;
        default: return 0;
    }
}

}  // namespace

std::optional<DconfDatabase::Table> DconfDatabase::table(const common::Bytes& file, std::uint32_t start,
                                                         std::uint32_t end) {
    std::size_t size = end - start;
    if (size < 8) return std::nullopt;
    size -= 8;
    Table t;
    const std::uint32_t bloomHeader = common::loadLE32(file.data() + start);
    t.bloomWords = bloomHeader & ((1u << 27) - 1);
    t.bloomShift = bloomHeader >> 27;
    t.buckets = common::loadLE32(file.data() + start + 4);
    if (std::uint64_t(t.bloomWords) * 4 > size) return std::nullopt;
    t.bloomStart = start + 8;
    size -= std::size_t(t.bloomWords) * 4;
    if (std::uint64_t(t.buckets) * 4 > size) return std::nullopt;
    t.bucketsStart = t.bloomStart + t.bloomWords * 4;
    size -= std::size_t(t.buckets) * 4;
    if (size % kItemBytes != 0) return std::nullopt;
    t.itemsStart = t.bucketsStart + t.buckets * 4;
    t.items = static_cast<std::uint32_t>(size / kItemBytes);
    return t;
}

std::optional<DconfDatabase> DconfDatabase::parse(common::ByteView bytes) {
    if (bytes.size() < kHeaderBytes || bytes.size() > maxBytes) return std::nullopt;
    // A file written the other way round ("raVGtnai") is not read here.
    if (std::memcmp(bytes.data(), "GVariant", 8) != 0 || common::loadLE32(bytes.data() + 8) != 0) return std::nullopt;
    DconfDatabase db;
    db.file_.assign(bytes.begin(), bytes.end());
    const auto root = dereference(db.file_, db.file_.data() + 16, 4);
    if (!root) return std::nullopt;
    auto table = DconfDatabase::table(db.file_, root->first, root->second);
    if (!table) return std::nullopt;
    db.root_ = *table;
    if (const auto locks = db.lookup(db.root_, ".locks", 'H')) {
        const auto where = dereference(db.file_, db.item(db.root_, *locks) + 16, 4);
        if (where) db.locks_ = DconfDatabase::table(db.file_, where->first, where->second);
    }
    return db;
}

const std::uint8_t* DconfDatabase::item(const Table& table, std::uint32_t index) const {
    return file_.data() + table.itemsStart + std::size_t(index) * kItemBytes;
}

bool DconfDatabase::nameIs(const Table& table, std::uint32_t index, std::string_view key) const {
    // Each item holds the last part of its name; its parent the rest. Every
    // step takes at least one byte off the key, so this ends.
    for (;;) {
        const std::uint8_t* at = item(table, index);
        const std::uint32_t start = common::loadLE32(at + 8);
        const std::uint32_t size = common::loadLE16(at + 12);
        if (std::uint64_t(start) + size > file_.size() || size > key.size()) return false;
        if (std::memcmp(file_.data() + start, key.data() + key.size() - size, size) != 0) return false;
        key.remove_suffix(size);
        const std::uint32_t parent = common::loadLE32(at + 4);
        if (key.empty() && parent == kNoParent) return true;
        if (parent >= table.items || size == 0) return false;
        index = parent;
    }
}

std::optional<std::uint32_t> DconfDatabase::lookup(const Table& table, std::string_view key, char type) const {
    if (table.buckets == 0 || table.items == 0) return std::nullopt;
    const std::uint32_t hash = hashOf(key);
    if (table.bloomWords != 0) {
        const std::uint32_t word = common::loadLE32(file_.data() + table.bloomStart + (hash / 32) % table.bloomWords * 4);
        const std::uint32_t mask = (1u << (hash & 31)) | (1u << ((hash >> table.bloomShift) & 31));
        if ((word & mask) != mask) return std::nullopt;
    }
    const std::uint32_t bucket = hash % table.buckets;
    std::uint32_t index = common::loadLE32(file_.data() + table.bucketsStart + bucket * 4);
    std::uint32_t last = table.items;
    if (bucket != table.buckets - 1) {
        last = common::loadLE32(file_.data() + table.bucketsStart + (bucket + 1) * 4);
        if (last > table.items) last = table.items;
    }
    for (; index < last; ++index) {
        const std::uint8_t* at = item(table, index);
        if (common::loadLE32(at) == hash && nameIs(table, index, key) && static_cast<char>(at[14]) == type) return index;
    }
    return std::nullopt;
}

std::optional<DconfDatabase::Value> DconfDatabase::value(std::string_view key) const {
    const auto index = lookup(root_, key, 'v');
    if (!index) return std::nullopt;
    // The stored value is a variant: its child's bytes, a nul, the child's type.
    const auto where = dereference(file_, item(root_, *index) + 16, 8);
    Value unit{"()", {}};
    if (!where) return std::nullopt;  // GVDB gives no value for a pointer outside the file
    const std::uint8_t* data = file_.data() + where->first;
    const std::size_t size = where->second - where->first;
    if (size == 0) return unit;
    std::size_t nul = size - 1;
    while (nul > 0 && data[nul] != 0) --nul;
    if (data[nul] != 0) return unit;
    const std::string type(reinterpret_cast<const char*>(data + nul + 1), size - nul - 1);
    if (!isDefiniteType(type)) return unit;
    // A child of a fixed-size type must have exactly that size.
    if (const std::size_t fixed = fixedSize(type); fixed != 0 && nul != fixed) return unit;
    return Value{type, common::Bytes(data, data + nul)};
}

bool DconfDatabase::locks(std::string_view key) const {
    return locks_ && lookup(*locks_, key, 'v').has_value();
}

std::optional<std::vector<std::string>> DconfDatabase::texts(const Value& value) {
    if (value.type != "as") return std::nullopt;
    std::vector<std::string> out;
    const std::uint8_t* data = value.bytes.data();
    const std::size_t size = value.bytes.size();
    if (size == 0) return out;
    // An array of variable-sized elements: their ends, framing offsets, at
    // the end; the last one read says where they begin.
    const std::size_t width = offsetSize(size);
    if (width > size) return out;
    const std::uint64_t lastEnd = readOffset(data + size - width, width);
    if (lastEnd > size || (size - lastEnd) % width != 0) return out;
    const std::size_t count = (size - lastEnd) / width;
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t end = readOffset(data + lastEnd + i * width, width);
        if (start < end && end <= lastEnd) out.push_back(textOf(data + start, end - start));
        else out.emplace_back();
        start = end;
    }
    return out;
}

std::optional<bool> DconfDatabase::flag(const Value& value) {
    if (value.type != "b") return std::nullopt;
    return value.bytes.size() == 1 && value.bytes[0] != 0;
}

}  // namespace tolvane
