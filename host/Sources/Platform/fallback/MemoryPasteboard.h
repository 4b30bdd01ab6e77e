#pragma once
// Pasteboard in memory: what the Linux platform uses where there is no X
// display (a headless machine has no clipboard to share). A paste is data()
// of a type, which asks the provider of a promised type on the calling
// thread; images convert through the converter set (none by default: every
// image fails to decode). The sim backend (sim/SimPasteboard.h) opens the
// protected part to tests: another application's copy, the converter, and
// records.

#include <mutex>

#include "Platform/Pasteboard.h"

namespace tolvane::platform {

class MemoryPasteboard : public Pasteboard {
public:
    using Converter = std::function<std::optional<common::Bytes>(common::ByteView image, const std::string& toType)>;

    std::int64_t changeCount() const override;
    std::vector<std::string> types() const override;
    std::vector<std::filesystem::path> fileURLs() const override;
    std::optional<common::Bytes> data(const std::string& type) override;
    std::optional<std::string> string() override;
    std::int64_t clearContents() override;
    common::Status writeItem(Item item) override;
    std::optional<common::Bytes> pngFromImage(common::ByteView image) override;
    std::optional<common::Bytes> tiffFromImage(common::ByteView image) override;

protected:
    // Another application copies these items.
    void copy(std::vector<Item> items);
    void copyText(const std::string& text);
    void copyFiles(const std::vector<std::filesystem::path>& files);
    // One item of data by type (for images, optionally with text).
    static Item item(std::map<std::string, common::Bytes> data);

    void setConverter(Converter converter);
    // Number of items now on the pasteboard.
    std::size_t itemCount() const;
    // Whether some item promises `type` (its data not given yet).
    bool promises(const std::string& type) const;
    // Number of times a provider was asked.
    int providerCalls() const;

private:
    // The image through the converter set, if one is.
    std::optional<common::Bytes> convert(common::ByteView image, const std::string& toType);

    mutable std::mutex mutex_;
    std::int64_t changeCount_ = 0;
    std::vector<Item> items_;
    Converter converter_;
    int providerCalls_ = 0;
};

}  // namespace tolvane::platform
