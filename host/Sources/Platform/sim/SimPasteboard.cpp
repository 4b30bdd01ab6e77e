/*
 * Holds copied items in memory, each with bytes stored by type and a list of promised types that
 * its provider makes on request. Reads walk the items in order, and string() is a plain-text read
 * through data(). Clearing and copying raise the change count, while writeItem leaves it alone, so
 * a clear followed by several writes counts as one change. The provider and the converter are
 * copied under the mutex and run after it is released.
 */
#include "Platform/sim/SimPasteboard.h"

#include <algorithm>

namespace tolvane::platform {

std::int64_t SimPasteboard::changeCount() const {
    std::lock_guard guard(mutex_);
    return changeCount_;
}

std::vector<std::string> SimPasteboard::types() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    auto add = [&](const std::string& type) {
        // Lists a type once, where it first appears: three copied files yield a single file type.
        if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
    };
    for (const auto& item : items_) {
        for (const auto& [type, bytes] : item.data) add(type);
        for (const auto& type : item.promised) add(type);
    }
    return out;
}

std::vector<std::filesystem::path> SimPasteboard::fileURLs() const {
    std::lock_guard guard(mutex_);
    std::vector<std::filesystem::path> out;
    for (const auto& item : items_) {
        auto it = item.data.find(fileURL);
        // Items without a file entry are skipped, so the result can be shorter than the item list.
        if (it != item.data.end()) out.emplace_back(common::toString(it->second));
    }
    return out;
}

std::optional<common::Bytes> SimPasteboard::data(const std::string& type) {
    Provider provider;
    {
        std::lock_guard guard(mutex_);
        for (const auto& item : items_) {
            auto it = item.data.find(type);
            // Stored bytes win over a promise of the same type in the same item.
            if (it != item.data.end()) return it->second;
            if (std::find(item.promised.begin(), item.promised.end(), type) != item.promised.end()) {
                provider = item.provider;
                ++providerCalls_;
                // The first item that promises the type ends the search, even if a later item has
                // the bytes stored.
                break;
            }
        }
    }
    // The provider runs without the lock: it may read the pasteboard itself.
    if (!provider) return std::nullopt;
    // The result is not kept, so each read of a promised type asks the provider again.
    return provider(type);
}

std::optional<std::string> SimPasteboard::string() {
    auto bytes = data(plainText);
    if (!bytes) return std::nullopt;
    return common::toString(*bytes);
}

std::int64_t SimPasteboard::clearContents() {
    std::lock_guard guard(mutex_);
    items_.clear();
    // Returns the count after the clear: following a single copy on a new pasteboard, this gives
    // 2.
    return ++changeCount_;
}

bool SimPasteboard::writeItem(Item item) {
    std::lock_guard guard(mutex_);
    items_.push_back(std::move(item));
    return true;
}

std::optional<common::Bytes> SimPasteboard::convert(common::ByteView image, const std::string& toType) {
    Converter converter;
    {
        std::lock_guard guard(mutex_);
        // Working on a copy lets the converter use the pasteboard, or be replaced, while it runs.
        converter = converter_;
    }
    if (!converter) return std::nullopt;
    return converter(image, toType);
}

std::optional<common::Bytes> SimPasteboard::pngFromImage(common::ByteView image) { return convert(image, png); }

std::optional<common::Bytes> SimPasteboard::tiffFromImage(common::ByteView image) { return convert(image, tiff); }

void SimPasteboard::copy(std::vector<Item> items) {
    std::lock_guard guard(mutex_);
    items_ = std::move(items);
    // One change for the whole set, however many items it has.
    ++changeCount_;
}

void SimPasteboard::copyText(const std::string& text) {
    copy({item({{plainText, common::Bytes(text.begin(), text.end())}})});
}

void SimPasteboard::copyFiles(const std::vector<std::filesystem::path>& files) {
    std::vector<Item> items;
    for (const auto& file : files) {
        const std::string path = file.string();
        // Each file becomes an item of its own, holding the plain path text that fileURLs() turns
        // back into a path.
        items.push_back(item({{fileURL, common::Bytes(path.begin(), path.end())}}));
    }
    copy(std::move(items));
}

Pasteboard::Item SimPasteboard::item(std::map<std::string, common::Bytes> data) {
    Item item;
    item.data = std::move(data);
    return item;
}

void SimPasteboard::setConverter(Converter converter) {
    std::lock_guard guard(mutex_);
    converter_ = std::move(converter);
}

std::size_t SimPasteboard::itemCount() const {
    std::lock_guard guard(mutex_);
    return items_.size();
}

bool SimPasteboard::promises(const std::string& type) const {
    std::lock_guard guard(mutex_);
    // Looks only at promises: a type with stored bytes does not count, and no provider is called.
    for (const auto& item : items_)
        if (std::find(item.promised.begin(), item.promised.end(), type) != item.promised.end()) return true;
    return false;
}

int SimPasteboard::providerCalls() const {
    std::lock_guard guard(mutex_);
    return providerCalls_;
}

}  // namespace tolvane::platform
