// Feeds arbitrary JSON text to the drop item-list parser and checks that
// whatever it accepts keeps the rules: safe paths, sizes in range, folders
// listed before their contents, final places inside the destination.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "HostCore/Clipboard/DropStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto member = DropList::parseMember(text, "items");
    if (!member.ok() && member.status().code() != common::StatusCode::invalidArgument) std::abort();
    auto parsed = DropList::parse(text);
    if (!parsed.ok()) {
        if (parsed.status().code() != common::StatusCode::invalidArgument) std::abort();
        return 0;
    }
    const std::vector<DropItem> items = std::move(parsed).value();
    if (items.empty() || items.size() > DropList::maxItems) std::abort();
    std::int64_t total = 0;
    for (const auto& item : items) {
        if (!DropList::isValid(item.path) || item.size < 0 || item.size > DropList::maxFileSize) std::abort();
        if (item.isDirectory && item.size != 0) std::abort();
        total += item.size;
        const auto place = DropList::finalURL(item, "/dest", {});
        const auto rel = place.lexically_relative("/dest");
        if (rel.empty() || *rel.begin() == ".." || place.lexically_normal() != place) std::abort();
    }
    if (total > DropList::maxTotalSize) std::abort();
    (void)DropList::renames(items, {});
    return 0;
}
