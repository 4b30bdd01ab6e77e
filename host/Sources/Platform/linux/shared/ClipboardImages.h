#pragma once
// The bitmap conversions of copied images on Linux: PNG (libpng) and TIFF
// (libtiff) in, PNG or TIFF out, as 8-bit RGBA.

#include <cstdint>
#include <optional>

#include "common/Bytes.h"

namespace tolvane::platform::images {

struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    common::Bytes pixels;  // width * height * 4, rows top to bottom
};

// A PNG or TIFF image; nothing when it is neither or does not decode.
std::optional<Rgba> decode(common::ByteView image);
std::optional<common::Bytes> encodePNG(const Rgba& image);
std::optional<common::Bytes> encodeTIFF(const Rgba& image);
// Any image decode() reads, as PNG or as TIFF.
std::optional<common::Bytes> toPNG(common::ByteView image);
std::optional<common::Bytes> toTIFF(common::ByteView image);

}  // namespace tolvane::platform::images
