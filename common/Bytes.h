#pragma once
// Byte buffers, text encodings and bounds-checked integer readers/writers.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(ByteView b) { return std::string(b.begin(), b.end()); }
inline void append(Bytes& to, ByteView from) { to.insert(to.end(), from.begin(), from.end()); }

// Lower-case hex without separators.
std::string hex(ByteView bytes);
// The value of one hex digit of either case; -1 for any other character.
int hexValue(unsigned char c);
// Either case, even length; anything else gives nothing.
std::optional<Bytes> fromHex(std::string_view text);

enum class Padding { with, without };

// RFC 4648 Base64 (standard alphabet).
std::string base64(ByteView bytes, Padding padding = Padding::with);
// Strict: only the alphabet; padding required when `padding` is with and
// refused when without. Trailing bits must be zero.
std::optional<Bytes> fromBase64(std::string_view text, Padding padding = Padding::with);

// RFC 4648 Base64url ("-" and "_").
std::string base64url(ByteView bytes, Padding padding = Padding::without);
std::optional<Bytes> fromBase64url(std::string_view text, Padding padding = Padding::without);

// RFC 4648 Base32 (A-Z, 2-7), upper case out, upper case only in.
std::string base32(ByteView bytes, Padding padding = Padding::with);
std::optional<Bytes> fromBase32(std::string_view text, Padding padding = Padding::with);

// Fixed-width integers at an offset. The caller checks the bounds.
inline std::uint16_t loadBE16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t loadBE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint64_t loadBE64(const std::uint8_t* p) {
    return std::uint64_t(loadBE32(p)) << 32 | loadBE32(p + 4);
}
inline std::uint16_t loadLE16(const std::uint8_t* p) { return std::uint16_t(p[1] << 8 | p[0]); }
inline std::uint32_t loadLE32(const std::uint8_t* p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}
inline std::uint64_t loadLE64(const std::uint8_t* p) {
    return std::uint64_t(loadLE32(p + 4)) << 32 | loadLE32(p);
}
inline void storeBE16(std::uint8_t* p, std::uint16_t v) { p[0] = v >> 8; p[1] = std::uint8_t(v); }
inline void storeBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = v >> 24; p[1] = std::uint8_t(v >> 16); p[2] = std::uint8_t(v >> 8); p[3] = std::uint8_t(v);
}
inline void storeBE64(std::uint8_t* p, std::uint64_t v) { storeBE32(p, std::uint32_t(v >> 32)); storeBE32(p + 4, std::uint32_t(v)); }
inline void storeLE16(std::uint8_t* p, std::uint16_t v) { p[0] = std::uint8_t(v); p[1] = v >> 8; }
inline void storeLE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v); p[1] = std::uint8_t(v >> 8); p[2] = std::uint8_t(v >> 16); p[3] = v >> 24;
}
inline void storeLE64(std::uint8_t* p, std::uint64_t v) { storeLE32(p, std::uint32_t(v)); storeLE32(p + 4, std::uint32_t(v >> 32)); }

// Reads a byte view front to back. Every read checks the bounds and answers
// nothing (leaving the position unchanged) when too few bytes remain.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool atEnd() const { return pos_ == data_.size(); }

    std::optional<std::uint8_t> u8();
    std::optional<std::uint16_t> be16();
    std::optional<std::uint32_t> be32();
    std::optional<std::uint64_t> be64();
    std::optional<std::uint16_t> le16();
    std::optional<std::uint32_t> le32();
    std::optional<std::uint64_t> le64();
    std::optional<ByteView> bytes(std::size_t count);
    ByteView rest();
    bool skip(std::size_t count);

private:
    const std::uint8_t* take(std::size_t count);
    ByteView data_;
    std::size_t pos_ = 0;
};

// Appends integers and bytes to a buffer.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

    ByteWriter& u8(std::uint8_t v) { out_.push_back(v); return *this; }
    ByteWriter& be16(std::uint16_t v) { storeBE16(grow(2), v); return *this; }
    ByteWriter& be32(std::uint32_t v) { storeBE32(grow(4), v); return *this; }
    ByteWriter& be64(std::uint64_t v) { storeBE64(grow(8), v); return *this; }
    ByteWriter& le16(std::uint16_t v) { storeLE16(grow(2), v); return *this; }
    ByteWriter& le32(std::uint32_t v) { storeLE32(grow(4), v); return *this; }
    ByteWriter& le64(std::uint64_t v) { storeLE64(grow(8), v); return *this; }
    ByteWriter& bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); return *this; }
    ByteWriter& text(std::string_view s) { return bytes(view(s)); }
    ByteWriter& zeros(std::size_t n) { out_.resize(out_.size() + n, 0); return *this; }

    std::size_t size() const { return out_.size(); }
    const Bytes& data() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    std::uint8_t* grow(std::size_t n) {
        out_.resize(out_.size() + n);
        return out_.data() + out_.size() - n;
    }
    Bytes out_;
};

}  // namespace common
