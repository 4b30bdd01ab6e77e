#pragma once
// The user's general pasteboard (the system clipboard): items of typed data,
// a change count that grows whenever the pasteboard is cleared, lazily
// provided data, and the bitmap conversions that copied images need.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Status.h"
#include "common/Bytes.h"

namespace tolvane::platform {

class Pasteboard {
public:
    // Type names as the pasteboard knows them.
    static constexpr const char* plainText = "public.utf8-plain-text";
    static constexpr const char* png = "public.png";
    static constexpr const char* tiff = "public.tiff";
    static constexpr const char* fileURL = "public.file-url";
    static constexpr const char* concealedType = "org.nspasteboard.ConcealedType";
    static constexpr const char* transientType = "org.nspasteboard.TransientType";

    // Answers the data of a promised type when an application asks for it;
    // nothing leaves the request unanswered.
    using Provider = std::function<std::optional<common::Bytes>(const std::string& type)>;

    // One item to write: data by type, plus types whose data `provider` gives
    // on demand.
    struct Item {
        std::map<std::string, common::Bytes> data;
        std::vector<std::string> promised;
        Provider provider;
    };

    virtual ~Pasteboard() = default;

    // The file paths of a text/uri-list or x-special/gnome-copied-files
    // body: file: URIs, percent-decoded; comments, other schemes and broken
    // escapes are passed over.
    static std::vector<std::filesystem::path> parseURIList(const std::string& body);
    // A text/uri-list body for `paths` (CRLF line ends, reserved bytes
    // escaped): the form of `fileURL` data that a provider gives.
    static std::string uriList(const std::vector<std::filesystem::path>& paths);

    virtual std::int64_t changeCount() const = 0;
    // The types of every item, each once, in item order.
    virtual std::vector<std::string> types() const = 0;
    // The file locations on the pasteboard (file URLs only), in item order.
    virtual std::vector<std::filesystem::path> fileURLs() const = 0;
    // The data of the first item that has `type`; a promised type asks the
    // item's provider on the calling thread.
    virtual std::optional<common::Bytes> data(const std::string& type) = 0;
    // The plain string of the first item that has one.
    virtual std::optional<std::string> string() = 0;
    // Empties the pasteboard; answers the new change count.
    virtual std::int64_t clearContents() = 0;
    // Adds one item (after clearContents). A failure says why it was refused.
    virtual common::Status writeItem(Item item) = 0;

    // A bitmap image (PNG, TIFF or another format the system reads) encoded
    // as PNG with no properties, or as TIFF; nothing when it can't be decoded.
    virtual std::optional<common::Bytes> pngFromImage(common::ByteView image) = 0;
    virtual std::optional<common::Bytes> tiffFromImage(common::ByteView image) = 0;
};

}  // namespace tolvane::platform
