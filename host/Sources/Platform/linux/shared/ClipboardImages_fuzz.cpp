// Feeds arbitrary bytes to the decoder of copied images, as a client's
// clipboard image (PNG or TIFF) reaches the host, and checks what it
// promises: anything that is neither is refused; a decoded image has a size
// and exactly four bytes a pixel; and what it decodes writes as PNG and as
// TIFF and reads back from either as the same pixels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Platform/linux/shared/ClipboardImages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane::platform::images;
    const common::ByteView bytes(data, size);
    const auto image = decode(bytes);
    const bool png = size >= 8 && data[0] == 0x89 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G';
    const bool tiff = size >= 4 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                                    (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42));
    if (!image) return 0;
    if (!png && !tiff) std::abort();
    if (image->width == 0 || image->height == 0 ||
        image->pixels.size() != std::size_t(image->width) * image->height * 4)
        std::abort();
    for (const auto& encoded : {encodePNG(*image), encodeTIFF(*image)}) {
        if (!encoded) std::abort();
        const auto back = decode(*encoded);
        if (!back || back->width != image->width || back->height != image->height || back->pixels != image->pixels)
            std::abort();
    }
    return 0;
}
