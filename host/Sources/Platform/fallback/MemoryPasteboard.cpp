/*
 * Keeps a pasteboard as a list of items in memory, with one mutex guarding the items, the change
 * count, the converter and the provider count. Writers either clear and then add items one by one,
 * or swap in a whole new list. Readers walk the items in order, and the first item that holds or
 * promises a type answers for it. Providers and converters are copied out under the lock and
 * called after it is released, so they may call back into the pasteboard.
 */
#include "Platform/fallback/MemoryPasteboard.h"

#include <algorithm>

namespace tolvane::platform {

std::int64_t MemoryPasteboard::changeCount() const {
    std::lock_guard guard(mutex_);
    return changeCount_;
}

// Lists a type once, at its first appearance, however many items carry it. Promised types count
// too, although their data has not been produced yet.
std::vector<std::string> MemoryPasteboard::types() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    auto add = [&](const std::string& type) {
        if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
    };
    for (const auto& item : items_) {
        for (const auto& [type, bytes] : item.data) add(type);
        for (const auto& type : item.promised) add(type);
    }
    return out;
}

// Items that merely promise a file URL are passed over, so no provider runs here. The stored bytes
// become the path as they stand.
std::vector<std::filesystem::path> MemoryPasteboard::fileURLs() const {
    std::lock_guard guard(mutex_);
    std::vector<std::filesystem::path> out;
    for (const auto& item : items_) {
        auto it = item.data.find(fileURL);
        if (it != item.data.end()) out.emplace_back(common::toString(it->second));
    }
    return out;
}

// Within an item, stored data wins over a promise, but an earlier item that promises the type wins
// over a later one that holds it. The provider's result is not stored, so asking again runs the
// provider again.
std::optional<common::Bytes> MemoryPasteboard::data(const std::string& type) {
    Provider provider;
    {
        std::lock_guard guard(mutex_);
        for (const auto& item : items_) {
            auto it = item.data.find(type);
            if (it != item.data.end()) return it->second;
            if (std::find(item.promised.begin(), item.promised.end(), type) != item.promised.end()) {
                provider = item.provider;
                ++providerCalls_;
                break;
            }
        }
    }
    // The provider runs without the lock: it may read the pasteboard itself.
    if (!provider) return std::nullopt;
    return provider(type);
}

std::optional<std::string> MemoryPasteboard::string() {
    auto bytes = data(plainText);
    if (!bytes) return std::nullopt;
    return common::toString(*bytes);
}

// Returns the count after the change, which a caller can compare with changeCount() to tell
// whether somebody else has written since.
std::int64_t MemoryPasteboard::clearContents() {
    std::lock_guard guard(mutex_);
    items_.clear();
    return ++changeCount_;
}

// Leaves the change count alone: a clearContents() followed by three writes is one change, not
// four.
common::Status MemoryPasteboard::writeItem(Item item) {
    std::lock_guard guard(mutex_);
    items_.push_back(std::move(item));
    return {};
}

std::optional<common::Bytes> MemoryPasteboard::convert(common::ByteView image, const std::string& toType) {
    Converter converter;
    {
        std::lock_guard guard(mutex_);
        converter = converter_;
    }
    if (!converter) return std::nullopt;
    return converter(image, toType);
}

std::optional<common::Bytes> MemoryPasteboard::pngFromImage(common::ByteView image) {
    return convert(image, png);
}

std::optional<common::Bytes> MemoryPasteboard::tiffFromImage(common::ByteView image) {
    return convert(image, tiff);
}

// Replaces the items and raises the count under one lock, so no reader sees the new items with the
// old count.
void MemoryPasteboard::copy(std::vector<Item> items) {
    std::lock_guard guard(mutex_);
    items_ = std::move(items);
    ++changeCount_;
}

void MemoryPasteboard::copyText(const std::string& text) {
    copy({item({{plainText, common::Bytes(text.begin(), text.end())}})});
}

// One item a file, handed over in a single copy(), so five files raise the count by one. An empty
// list still empties the pasteboard and counts as a change.
void MemoryPasteboard::copyFiles(const std::vector<std::filesystem::path>& files) {
    std::vector<Item> items;
    for (const auto& file : files) {
        const std::string path = file.string();
        items.push_back(item({{fileURL, common::Bytes(path.begin(), path.end())}}));
    }
    copy(std::move(items));
}

Pasteboard::Item MemoryPasteboard::item(std::map<std::string, common::Bytes> data) {
    Item item;
    item.data = std::move(data);
    return item;
}

void MemoryPasteboard::setConverter(Converter converter) {
    std::lock_guard guard(mutex_);
    converter_ = std::move(converter);
}

std::size_t MemoryPasteboard::itemCount() const {
    std::lock_guard guard(mutex_);
    return items_.size();
}

bool MemoryPasteboard::promises(const std::string& type) const {
    std::lock_guard guard(mutex_);
    for (const auto& item : items_)
        if (std::find(item.promised.begin(), item.promised.end(), type) != item.promised.end()) return true;
    return false;
}

int MemoryPasteboard::providerCalls() const {
    std::lock_guard guard(mutex_);
    return providerCalls_;
}

}  // namespace tolvane::platform
