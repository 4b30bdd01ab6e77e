#pragma once
// The clipboard's control-stream messages: the chunk framing of a text
// (0x5210) or an offer's JSON (0x5211) of up to 1 MiB, its reassembly, the
// offer of an image or of files, the listing of copied files into an offer,
// and the drop request (0x5212) that asks the laptop to upload what it
// offered.
//
// Chunk: [u32 LE seq][u32 LE total][up to 60000 bytes of the payload]. Every
// chunk of one payload repeats seq and total; slices follow in order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HostCore/Clipboard/DropStore.h"
#include "HostCore/Core/ControlType.h"
#include "common/Bytes.h"

namespace tolvane {

struct ClipboardMessage {
    static constexpr std::uint16_t type = ControlType::clipboardChunk;
    static constexpr std::uint16_t offerType = ControlType::clipboardOffer;
    static constexpr std::uint16_t dropRequestType = ControlType::pasteFilesRequest;
    static constexpr std::size_t maxBytes = 1048576;  // exactly 1 MiB is framed
    static constexpr std::size_t chunkBytes = 60000;
    static constexpr std::size_t headerBytes = 8;

    // The chunks of a payload in order; none when it is over maxBytes. An
    // empty payload is one 8-byte chunk.
    static std::vector<common::Bytes> encode(std::uint32_t seq, common::ByteView bytes);
    static std::vector<common::Bytes> encode(std::uint32_t seq, const std::string& text);

    // The drop request: {"drop": id, "seq": seq}, compact, keys sorted.
    static common::Bytes dropRequest(const std::string& drop, std::uint32_t seq);
};

// Puts one message type's chunks back together; owned by one receiver.
class ClipboardAssembler {
public:
    struct Payload {
        std::uint32_t seq;
        common::Bytes bytes;
    };
    struct Text {
        std::uint32_t seq;
        std::string text;
    };

    // The payload that this chunk completes, if it does. Short chunks are
    // ignored; a payload announcing over maxBytes, or getting more bytes than
    // it announced, is dropped; a chunk of another seq starts over.
    std::optional<Payload> addBytes(common::ByteView chunk);
    // The same, decoded as UTF-8 text (nothing when it is not UTF-8).
    std::optional<Text> add(common::ByteView chunk);

    bool idle() const { return !seq_; }
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::optional<std::uint32_t> seq_;
    std::size_t total_ = 0;
    common::Bytes buffer_;
};

// An image or files copied on one side, announced to the other.
struct ClipOffer {
    enum class Kind { image, files };
    static constexpr std::int64_t maxImageBytes = 64 * 1024 * 1024;
    static constexpr std::size_t maxItems = DropList::maxItems;  // a listing is a drop list

    Kind kind = Kind::image;
    std::vector<DropStore::Item> items;  // files only
    std::optional<std::int64_t> size;    // image only, when known
    bool withText = false;               // image only: its text went just before

    bool operator==(const ClipOffer&) const = default;

    // The offer's JSON: compact, keys sorted, "/" written as "\/".
    common::Bytes json() const;
    // A received offer; nothing when it is not one.
    static std::optional<ClipOffer> parse(common::ByteView json);

    struct Listing {
        std::vector<DropStore::Item> items;
        // Index for index: the file to serve, none for folders.
        std::vector<std::optional<std::filesystem::path>> sources;
    };
    // Copied files and folders (with everything below the folders) as offer
    // items; nothing when more than maxItems would result.
    static std::optional<Listing> list(const std::vector<std::filesystem::path>& urls);
};

}  // namespace tolvane
