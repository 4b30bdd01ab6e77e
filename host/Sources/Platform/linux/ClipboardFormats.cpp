/*
 * Translates between the pasteboard's own types and the format names that X11 programs offer and
 * ask for. Going out, namesOf() gives the names to announce for a type and encodeFor() shapes the
 * bytes for the name requested. Coming in, the offered functions probe another program's names in
 * order of preference and turn the first usable answer into the pasteboard's form. LocalCopy
 * answers the same kind of questions from items held here, and the last two functions re-encode
 * images.
 */
#include "Platform/linux/ClipboardFormats.h"

#include <algorithm>

#include "Platform/linux/X11PasteboardImages.h"
#include "common/Strings.h"

namespace tolvane::platform::clipboard {

namespace {

constexpr const char* kTextPlain = "text/plain";
constexpr const char* kLatin1 = "STRING";
constexpr const char* kText = "TEXT";

}  // namespace

// A type unknown here has no names, so nothing is announced for it.
std::vector<std::string> namesOf(const std::string& type) {
    if (type == Pasteboard::plainText) return {utf8String, textPlainUtf8, kTextPlain, kLatin1, kText};
    if (type == Pasteboard::png) return {png};
    if (type == Pasteboard::tiff) return {tiff};
    if (type == Pasteboard::fileURL) return {uriList, gnomeFiles, mateFiles};
    if (type == Pasteboard::concealedType) return {concealed};
    return {};
}

common::Bytes encodeFor(const std::string& name, const common::Bytes& bytes) {
    if (name == kLatin1) return utf8ToLatin1(bytes);
    // The content is a fixed word whatever the item holds.
    if (name == concealed) return common::toBytes("secret");
    if (name == gnomeFiles || name == mateFiles) {
        std::string list = "copy";
        for (const auto& p : Pasteboard::parseURIList(common::toString(bytes))) {
            auto uri = Pasteboard::uriList({p});
            uri.resize(uri.size() - 2);
            list += "\n" + uri;
        }
        return common::toBytes(list);
    }
    return bytes;
}

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes two bytes:
// 0xE9 gives 0xC3 0xA9.
std::string latin1ToUtf8(const common::Bytes& b) {
    std::string out;
    for (std::uint8_t c : b) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Two-byte sequences led by up to 0xC3 reach U+00FF, the last character Latin-1 has: 0xC3 0xA9
// gives 0xE9. For a longer one the lead byte writes the question mark and the bytes that continue
// it are skipped, so the three bytes of a euro sign give a single "?". A lead byte cut off at the
// end also gives "?".
common::Bytes utf8ToLatin1(const common::Bytes& b) {
    common::Bytes out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(c);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < b.size() && c <= 0xC3) {
            out.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (b[i + 1] & 0x3F)));
            ++i;
        } else if ((c & 0xC0) != 0x80) {
            out.push_back('?');  // a character Latin-1 does not have
        }
    }
    return out;
}

// A name whose read fails or yields no path does not end the search; the next name gets its turn.
std::vector<std::filesystem::path> offeredFiles(const Offered& offered) {
    for (const char* name : {uriList, gnomeFiles}) {
        if (!offered.offers(name)) continue;
        if (auto body = offered.read(name)) {
            auto paths = Pasteboard::parseURIList(common::toString(*body));
            if (!paths.empty()) return paths;
        }
    }
    return {};
}

std::vector<std::string> offeredTypes(const Offered& offered) {
    std::vector<std::string> out;
    // Files are reported only when a path can really be read, so this asks the other program for
    // data. The types below go by the offered names alone.
    if (!offeredFiles(offered).empty()) out.push_back(Pasteboard::fileURL);
    if (offered.offers(png)) out.push_back(Pasteboard::png);
    if (offered.offers(tiff)) out.push_back(Pasteboard::tiff);
    // Several names stand for the same text, so the first match reports it and ends the loop.
    for (const char* name : {utf8String, textPlainUtf8, kTextPlain, kLatin1}) {
        if (offered.offers(name)) {
            out.push_back(Pasteboard::plainText);
            break;
        }
    }
    if (offered.offers(concealed)) out.push_back(Pasteboard::concealedType);
    return out;
}

std::optional<common::Bytes> offeredData(const Offered& offered, const std::string& type) {
    const auto read = [&](const std::string& name) -> std::optional<common::Bytes> {
        if (!offered.offers(name)) return std::nullopt;
        return offered.read(name);
    };
    if (type == Pasteboard::plainText) {
        // UTF-8 names come before Latin-1, which has far fewer characters and needs converting. A
        // name that is offered but cannot be read falls through to the next.
        for (const char* name : {utf8String, textPlainUtf8, kTextPlain}) {
            if (auto b = read(name)) return b;
        }
        if (auto b = read(kLatin1)) return common::toBytes(latin1ToUtf8(*b));
        return std::nullopt;
    }
    if (type == Pasteboard::fileURL) {
        auto files = offeredFiles(offered);
        if (files.empty()) return std::nullopt;
        // One URI without its line end, even when several files are offered; offeredFiles() gives
        // them all.
        auto uri = Pasteboard::uriList({files.front()});
        return common::toBytes(uri.substr(0, uri.size() - 2));
    }
    if (type == Pasteboard::png) return read(png);
    if (type == Pasteboard::tiff) return read(tiff);
    // Any other type is looked up under its own text as the name.
    return read(type);
}

std::vector<std::string> LocalCopy::types() const {
    std::vector<std::string> out;
    auto add = [&](const std::string& t) {
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    };
    for (const auto& item : items) {
        for (const auto& [t, bytes] : item.data) add(t);
        for (const auto& t : item.promised) add(t);
    }
    return out;
}

// Finds the first item that holds or promises the type, preferring held data within one item.
// `promised` is set only when an item is found. The pointer leads into `items`, so it is good only
// until that list changes.
const Pasteboard::Item* LocalCopy::item(const std::string& type, bool& promised) const {
    for (const auto& item : items) {
        if (item.data.count(type)) {
            promised = false;
            return &item;
        }
        if (std::find(item.promised.begin(), item.promised.end(), type) != item.promised.end()) {
            promised = true;
            return &item;
        }
    }
    return nullptr;
}

std::vector<std::filesystem::path> LocalCopy::files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& item : items) {
        auto it = item.data.find(Pasteboard::fileURL);
        if (it == item.data.end()) continue;
        // An item's data is parsed as a list, so one item may add several files. Promised file
        // URLs are left out.
        for (auto& p : Pasteboard::parseURIList(common::toString(it->second))) out.push_back(std::move(p));
    }
    return out;
}

// Goes through decoded pixels whatever the input format, and gives nothing when the image cannot
// be decoded.
std::optional<common::Bytes> pngOf(common::ByteView image) {
    auto rgba = images::decode(image);
    return rgba ? images::encodePNG(*rgba) : std::nullopt;
}

std::optional<common::Bytes> tiffOf(common::ByteView image) {
    auto rgba = images::decode(image);
    return rgba ? images::encodeTIFF(*rgba) : std::nullopt;
}

}  // namespace tolvane::platform::clipboard
