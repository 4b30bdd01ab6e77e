/*
 * Converts clipboard pictures between PNG and TIFF by way of 8-bit RGBA pixels in memory. decode()
 * picks a reader from the leading bytes, and toPNG() and toTIFF() pass its result to the matching
 * encoder. PNG goes through libpng's simplified API, TIFF through libtiff with callbacks over a
 * byte buffer. Both decoders check the claimed size against pixelLimit() before they allocate
 * pixels. Failures come back as an empty optional.
 */
#include "Platform/linux/shared/ClipboardImages.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tolvane::platform::images {

namespace {

// Images larger than this are refused rather than decoded (8192 x 8192).
constexpr std::uint64_t kMaxPixels = 1ull << 26;
// Nor may an image claim more pixels than its bytes can describe: a few
// hundred bytes of header must not make the host allocate and fill a
// gigabyte. Compressed one-bit images stay below this many pixels a byte.
constexpr std::uint64_t kMaxPixelsPerByte = 1ull << 15;

// The byte-based bound governs small inputs: 100 bytes allow 3,276,800 pixels. From 2048 bytes on,
// 2048 * 2^15 reaches 2^26 and the fixed cap takes over.
std::uint64_t pixelLimit(common::ByteView b) { return std::min<std::uint64_t>(kMaxPixels, b.size() * kMaxPixelsPerByte); }

// The length test must come first, as png_sig_cmp() reads eight bytes.
bool isPNG(common::ByteView b) {
    return b.size() >= 8 && png_sig_cmp(b.data(), 0, 8) == 0;
}

// The byte order mark, "II" for little-endian or "MM" for big-endian, decides which way round the
// number 42 is stored.
bool isTIFF(common::ByteView b) {
    return b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                             (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42));
}

std::optional<Rgba> decodePNG(common::ByteView b) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Reads only the header, which is enough to know the width and height before pixels are
    // allocated.
    if (!png_image_begin_read_from_memory(&image, b.data(), b.size())) return std::nullopt;
    // Set after the header read, which fills in the file's own format. From here libpng converts
    // to four 8-bit channels, and PNG_IMAGE_SIZE counts four bytes a pixel.
    image.format = PNG_FORMAT_RGBA;
    if (std::uint64_t(image.width) * image.height > pixelLimit(b)) {
        // Leaving before the finishing read means libpng's state has to be released by hand.
        png_image_free(&image);
        return std::nullopt;
    }
    Rgba out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, top row first, matching the size of the buffer.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// libtiff reads and writes through these over a byte buffer.
struct Memory {
    common::Bytes data;
    // Position of the next read or write. It may lie past the end of the data.
    toff_t at = 0;
};

tsize_t readMemory(thandle_t h, tdata_t buf, tsize_t size) {
    auto* m = static_cast<Memory*>(h);
    // Tested before the subtraction below, which is unsigned and would wrap. With 10 bytes, a
    // position of 8 and a request for 4, the read returns 2.
    if (m->at >= m->data.size()) return 0;
    const auto n = std::min<toff_t>(static_cast<toff_t>(size), m->data.size() - m->at);
    std::memcpy(buf, m->data.data() + m->at, n);
    m->at += n;
    return static_cast<tsize_t>(n);
}

tsize_t writeMemory(thandle_t h, tdata_t buf, tsize_t size) {
    auto* m = static_cast<Memory*>(h);
    const auto end = m->at + static_cast<toff_t>(size);
    // Grows the buffer only when the write passes its end. libtiff also seeks back to patch
    // offsets it wrote earlier, and those writes must overwrite in place without shortening the
    // data.
    if (end > m->data.size()) m->data.resize(end);
    std::memcpy(m->data.data() + m->at, buf, static_cast<std::size_t>(size));
    m->at = end;
    return size;
}

// SEEK_SET keeps the base at 0. The result is not clamped: past the end, readMemory() returns 0
// and writeMemory() fills the gap with zeros.
toff_t seekMemory(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<Memory*>(h);
    toff_t base = 0;
    if (whence == SEEK_CUR) base = m->at;
    if (whence == SEEK_END) base = m->data.size();
    m->at = base + off;
    return m->at;
}

// Nothing to release, because the Memory belongs to the function that opened it; encodeTIFF()
// still takes its data after TIFFClose().
int closeMemory(thandle_t) {
    return 0;
}

toff_t sizeMemory(thandle_t h) {
    return static_cast<Memory*>(h)->data.size();
}

// Returning 0 says the data cannot be mapped, so libtiff goes through readMemory() instead.
int mapMemory(thandle_t, tdata_t*, toff_t*) {
    return 0;
}

void unmapMemory(thandle_t, tdata_t, toff_t) {}

void quiet(const char*, const char*, va_list) {}

// The handle keeps a pointer to `m`, which must stay in place and outlive the TIFF until
// TIFFClose(). The message handlers are set for the whole process, not just for this handle.
TIFF* openMemory(Memory& m, const char* mode) {
    TIFFSetErrorHandler(quiet);
    TIFFSetWarningHandler(quiet);
    return TIFFClientOpen("image", mode, &m, readMemory, writeMemory, seekMemory, closeMemory, sizeMemory, mapMemory,
                          unmapMemory);
}

std::optional<Rgba> decodeTIFF(common::ByteView b) {
    Memory m{common::Bytes(b.begin(), b.end()), 0};
    TIFF* tif = openMemory(m, "r");
    if (!tif) return std::nullopt;
    // TIFFGetField() leaves its output alone when a tag is missing, so the zeros make an absent
    // width or height fail the check below.
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    if (w == 0 || h == 0 || std::uint64_t(w) * h > pixelLimit(b)) {
        TIFFClose(tif);
        return std::nullopt;
    }
    std::uint16_t bits = 0, samples = 0, photometric = 0, planar = PLANARCONFIG_CONTIG, extraCount = 0;
    std::uint16_t* extra = nullptr;
    // The defaulted getter supplies the standard's value when a tag is absent, such as one bit and
    // one sample.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    // libtiff sizes its strip or tile buffer from these fields alone: more
    // channels or deeper samples than a copied picture has, or a strip or
    // tile larger than the whole picture could be, is refused before it
    // allocates.
    const std::uint64_t chunk = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    // Eight bytes a pixel is the most the accepted layouts need: four samples of 16 bits.
    if (samples == 0 || samples > 4 || bits == 0 || bits > 16 || chunk == 0 || chunk > pixelLimit(b) * 8) {
        TIFFClose(tif);
        return std::nullopt;
    }
    Rgba out;
    out.width = w;
    out.height = h;
    out.pixels.resize(std::size_t(w) * h * 4);
    // 8-bit RGB(A) with straight alpha, the common case, is read as it is;
    // the generic reader would premultiply the alpha.
    const bool straight = samples == 3 || (samples == 4 && extraCount == 1 && extra[0] == EXTRASAMPLE_UNASSALPHA);
    // The scanline size must equal w * samples exactly, because TIFFReadScanline() fills `row`
    // without knowing its length.
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_RGB && bits == 8 &&
        planar == PLANARCONFIG_CONTIG && straight && TIFFScanlineSize(tif) == tmsize_t(w) * samples) {
        std::vector<std::uint8_t> row(std::size_t(w) * samples);
        for (std::uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(tif, row.data(), y, 0) != 1) {
                TIFFClose(tif);
                return std::nullopt;
            }
            for (std::uint32_t x = 0; x < w; ++x) {
                auto* px = out.pixels.data() + (std::size_t(y) * w + x) * 4;
                std::memcpy(px, row.data() + std::size_t(x) * samples, 3);
                // A picture without an alpha channel becomes fully opaque.
                px[3] = samples == 4 ? row[std::size_t(x) * 4 + 3] : 255;
            }
        }
        TIFFClose(tif);
        return out;
    }
    std::vector<std::uint32_t> raster(std::size_t(w) * h);
    // The raster holds one packed 32-bit value a pixel, top row first; the TIFFGet macros below
    // take the channels out whatever the machine's byte order.
    const bool ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0) == 1;
    TIFFClose(tif);
    if (!ok) return std::nullopt;
    for (std::size_t i = 0; i < raster.size(); ++i) {
        out.pixels[4 * i] = TIFFGetR(raster[i]);
        out.pixels[4 * i + 1] = TIFFGetG(raster[i]);
        out.pixels[4 * i + 2] = TIFFGetB(raster[i]);
        out.pixels[4 * i + 3] = TIFFGetA(raster[i]);
    }
    return out;
}

}  // namespace

std::optional<Rgba> decode(common::ByteView image) {
    if (isPNG(image)) return decodePNG(image);
    if (isTIFF(image)) return decodeTIFF(image);
    return std::nullopt;
}

std::optional<common::Bytes> encodePNG(const Rgba& rgba) {
    // The encoders read width * height * 4 bytes from the pixels, so a buffer of another length is
    // refused first.
    if (rgba.width == 0 || rgba.height == 0 || rgba.pixels.size() != std::size_t(rgba.width) * rgba.height * 4)
        return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = rgba.width;
    image.height = rgba.height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no output buffer, this call only works out the size needed; the second call writes the
    // bytes.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.pixels.data(), 0, nullptr)) return std::nullopt;
    common::Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.pixels.data(), 0, nullptr)) return std::nullopt;
    // The second call sets `size` to the number of bytes written, so the buffer is cut to that.
    out.resize(size);
    return out;
}

std::optional<common::Bytes> encodeTIFF(const Rgba& rgba) {
    if (rgba.width == 0 || rgba.height == 0 || rgba.pixels.size() != std::size_t(rgba.width) * rgba.height * 4)
        return std::nullopt;
    Memory m;
    TIFF* tif = openMemory(m, "w");
    if (!tif) return std::nullopt;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, rgba.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rgba.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Marks the fourth channel as straight alpha, which lets decodeTIFF() read the result back
    // through its direct path without premultiplying.
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    // Comes after the tags above because the default strip height is worked out from the row size
    // they define.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    bool ok = true;
    const std::size_t stride = std::size_t(rgba.width) * 4;
    std::vector<std::uint8_t> row(stride);
    for (std::uint32_t y = 0; y < rgba.height && ok; ++y) {
        // TIFFWriteScanline() takes a writable buffer and may change it, so it gets a copy and
        // `rgba` stays untouched.
        std::memcpy(row.data(), rgba.pixels.data() + y * stride, stride);
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    // Closing writes out the last strip and the directory, so it must come before the data is
    // taken from `m`.
    TIFFClose(tif);
    if (!ok) return std::nullopt;
    // `m.data` is a member, not a local variable of its own, so without the move it would be
    // copied.
    return std::move(m.data);
}

// A PNG given here is decoded and encoded again too, not passed through.
std::optional<common::Bytes> toPNG(common::ByteView image) {
    auto rgba = decode(image);
    return rgba ? encodePNG(*rgba) : std::nullopt;
}

std::optional<common::Bytes> toTIFF(common::ByteView image) {
    auto rgba = decode(image);
    return rgba ? encodeTIFF(*rgba) : std::nullopt;
}

}  // namespace tolvane::platform::images
