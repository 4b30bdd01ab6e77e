// Feeds arbitrary bytes to the agent's JSON reader, as server answers and
// peer messages reach it, and checks what it promises: an error always says
// why; what it reads writes back, compact and indented, and reads again as
// the same document; ParseObject takes exactly objects and null; the record
// readers and the "any" conversion take whatever was read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roamwise/internal/gocompat/json.h"

namespace {

using namespace roamwise::gocompat;

// Every field reader on every member name the document has, as a record of
// unknown shape would read it.
void readAsRecord(const json::Value& object) {
    json::Fields f(object, "wire.Fuzz");
    for (const auto& [key, member] : object.members()) {
        std::string s;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        int n = 0;
        bool b = false;
        double d = 0;
        std::vector<std::string> list{"kept"};
        std::optional<std::string> maybe;
        json::Value any;
        std::map<std::string, std::string> map;
        f.read(key, s);
        f.read(key, i);
        f.read(key, u);
        f.read(key, n);
        f.read(key, b);
        f.read(key, d);
        f.read(key, list);
        f.read(key, maybe);
        f.read(key, any);
        f.read(key, map);
        (void)f.present(key);
        for (auto& item : f.objects(key, "wire.Item")) item.read("id", s);
        f.object(key, "wire.Nested").read("id", s);
    }
    if (f.err() && f.err().text().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = json::Parse(text);
    const auto object = json::ParseObject(text, "wire.Fuzz");
    if (parsed.err) {
        if (parsed.err.text().empty() || !object.err) std::abort();
        return 0;
    }
    const bool objectOrNull = parsed.value.isObject() || parsed.value.isNull();
    if (bool(object.err) == objectOrNull) std::abort();

    // Numbers keep their literal and strings were made valid UTF-8: all of
    // it writes, and the writing is a fixed point.
    const auto once = json::Marshal(parsed.value);
    if (once.err) std::abort();
    const auto again = json::Parse(once.value);
    if (again.err) std::abort();
    const auto twice = json::Marshal(again.value);
    if (twice.err || twice.value != once.value) std::abort();
    const auto indented = json::MarshalIndent(parsed.value, "", "  ");
    if (indented.err) std::abort();
    const auto fromIndented = json::Parse(indented.value);
    if (fromIndented.err || json::Marshal(fromIndented.value).value != once.value) std::abort();

    const auto any = json::AsAny(parsed.value);
    (void)json::Marshal(any.value);
    if (parsed.value.isObject()) readAsRecord(parsed.value);
    return 0;
}
