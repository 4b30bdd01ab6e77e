// Feeds outside bytes to the clipboard's parsers. The rest of the input is
// cut into chunks at 0xFF 0xFE markers; each chunk goes to a text and an
// offer assembler, and every completed offer payload to ClipOffer::parse,
// whose result must write JSON that parses back to the same offer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "HostCore/Clipboard/ClipboardMessage.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ClipboardAssembler texts;
    ClipboardAssembler offers;
    const common::ByteView all(data, size);
    // The whole input as one offer's JSON.
    if (auto offer = ClipOffer::parse(all)) {
        const auto again = ClipOffer::parse(offer->json());
        if (!again || !(*again == *offer)) std::abort();
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        const bool end = i == size;
        if (!end && !(i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE)) continue;
        const auto chunk = all.subspan(start, i - start);
        if (auto text = texts.add(chunk)) {
            if (text->text.size() > ClipboardMessage::maxBytes) std::abort();
        }
        if (auto payload = offers.addBytes(chunk)) {
            if (payload->bytes.size() > ClipboardMessage::maxBytes) std::abort();
            if (auto offer = ClipOffer::parse(payload->bytes)) {
                const auto again = ClipOffer::parse(offer->json());
                if (!again || !(*again == *offer)) std::abort();
            }
        }
        start = i + 2;
        ++i;
    }
    return 0;
}
