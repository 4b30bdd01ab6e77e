/*
 * Translates between pasteboard types and the format names used on X and Wayland, in both
 * directions. For an outgoing copy, formatsOf() names the formats and encode() shapes the body,
 * while typesOf(), itemFor(), filesOf() and localData() answer from this process's own items. For
 * an incoming copy, typesOffered() turns names into types, and readData() and readFiles() pull
 * bodies through a callback, trying names in order of preference. The functions keep no state
 * between calls.
 */
#include "Platform/linux/shared/ClipboardFormats.h"

#include <algorithm>

#include "Platform/Pasteboard.h"
#include "common/Strings.h"

namespace tolvane::platform::clipboardformats {

std::vector<std::string> formatsOf(const std::string& type, Clipboard clipboard) {
    // TEXT is offered here but missing from textFormats(), so it is served to other programs and
    // not read from them.
    if (type == Pasteboard::plainText) {
        if (clipboard == Clipboard::wayland) return {textPlainUtf8, utf8String, textPlain, latin1String, text};
        return {utf8String, textPlainUtf8, latin1String, text};
    }
    if (type == Pasteboard::png) return {png};
    if (type == Pasteboard::tiff) return {tiff};
    if (type == Pasteboard::fileURL) return {uriList, gnomeFiles, mateFiles};
    if (type == Pasteboard::concealedType) return {concealed};
    return {};
}

// Searches the lists of formatsOf() backwards, so the two cannot disagree. The answer depends on
// the clipboard: "text/plain" gives plain text on Wayland and nothing on X.
std::optional<std::string> typeOf(const std::string& format, Clipboard clipboard) {
    for (const char* type :
         {Pasteboard::plainText, Pasteboard::png, Pasteboard::tiff, Pasteboard::fileURL, Pasteboard::concealedType}) {
        const auto names = formatsOf(type, clipboard);
        if (std::find(names.begin(), names.end(), format) != names.end()) return type;
    }
    return std::nullopt;
}

common::Bytes encode(const std::string& format, const common::Bytes& data) {
    if (format == latin1String) return utf8ToLatin1(data);
    if (format == concealed) return common::toBytes("secret");
    if (format == gnomeFiles || format == mateFiles) {
        std::string list = "copy";
        for (const auto& p : Pasteboard::parseURIList(common::toString(data))) {
            auto uri = Pasteboard::uriList({p});
            // Drops the two-character line ending that uriList() puts after a location, since the
            // newline here goes before it.
            uri.resize(uri.size() - 2);
            list += "\n" + uri;
        }
        return common::toBytes(list);
    }
    return data;
}

std::vector<std::string> textFormats(Clipboard clipboard) {
    if (clipboard == Clipboard::wayland) return {textPlainUtf8, utf8String, textPlain, latin1String};
    return {utf8String, textPlainUtf8, latin1String};
}

// Only STRING needs converting; the bytes of other formats are passed on as they are.
std::string textFrom(const std::string& format, const common::Bytes& body) {
    return format == latin1String ? latin1ToUtf8(body) : common::toString(body);
}

std::vector<std::string> fileListFormats() {
    return {uriList, gnomeFiles};
}

std::vector<std::string> typesOf(const std::vector<Pasteboard::Item>& items) {
    std::vector<std::string> out;
    // A linear search keeps the order of first appearance, which a set would lose.
    auto add = [&](const std::string& t) {
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    };
    for (const auto& item : items) {
        for (const auto& [t, bytes] : item.data) add(t);
        for (const auto& t : item.promised) add(t);
    }
    return out;
}

// Items are searched in order, so an earlier item's promise wins over a later item's data; within
// one item, data wins over a promise. The pointer points into `items` and lasts only as long as
// that vector is left unchanged. `promised` is not written when nothing is found.
const Pasteboard::Item* itemFor(const std::vector<Pasteboard::Item>& items, const std::string& type, bool& promised) {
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

std::vector<std::filesystem::path> filesOf(const std::vector<Pasteboard::Item>& items) {
    std::vector<std::filesystem::path> out;
    for (const auto& item : items) {
        auto it = item.data.find(Pasteboard::fileURL);
        if (it == item.data.end()) continue;
        for (auto& p : Pasteboard::parseURIList(common::toString(it->second))) out.push_back(std::move(p));
    }
    return out;
}

LocalData localData(const std::vector<Pasteboard::Item>& items, const std::string& type) {
    bool promised = false;
    const Pasteboard::Item* item = itemFor(items, type, promised);
    if (!item) return {};
    if (promised) return LocalData{std::nullopt, item->provider};
    // at() cannot throw here: itemFor() left `promised` false only because this item has the type
    // in its data.
    return LocalData{item->data.at(type), {}};
}

std::vector<std::filesystem::path> readFiles(const Fetch& fetch) {
    for (const auto& format : fileListFormats()) {
        if (auto body = fetch(format)) {
            auto paths = Pasteboard::parseURIList(common::toString(*body));
            // A body that yields no paths counts as a miss, and the next name is tried.
            if (!paths.empty()) return paths;
        }
    }
    return {};
}

std::optional<common::Bytes> readData(const std::string& type, Clipboard clipboard, const Fetch& fetch) {
    if (type == Pasteboard::plainText) {
        for (const auto& format : textFormats(clipboard)) {
            // The first name that answers wins, even with an empty body.
            if (auto b = fetch(format)) return common::toBytes(textFrom(format, *b));
        }
        return std::nullopt;
    }
    if (type == Pasteboard::fileURL) {
        auto files = readFiles(fetch);
        if (files.empty()) return std::nullopt;
        // A single location without its line ending; files is not empty here, so front() is valid.
        auto uri = Pasteboard::uriList({files.front()});
        return common::toBytes(uri.substr(0, uri.size() - 2));
    }
    if (type == Pasteboard::png) return fetch(png);
    if (type == Pasteboard::tiff) return fetch(tiff);
    // Any other type goes by its own name.
    return fetch(type);
}

std::vector<std::string> typesOffered(const std::function<bool(const std::string&)>& offers, bool holdsFiles,
                                      Clipboard clipboard) {
    std::vector<std::string> out;
    // The caller says whether there are files, because an offered list name alone does not show
    // that its body holds one.
    if (holdsFiles) out.push_back(Pasteboard::fileURL);
    if (offers(png)) out.push_back(Pasteboard::png);
    if (offers(tiff)) out.push_back(Pasteboard::tiff);
    const auto text = textFormats(clipboard);
    if (std::any_of(text.begin(), text.end(), offers)) out.push_back(Pasteboard::plainText);
    if (offers(concealed)) out.push_back(Pasteboard::concealedType);
    return out;
}

std::string latin1ToUtf8(const common::Bytes& b) {
    std::string out;
    for (std::uint8_t c : b) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Values from 0x80 up become two bytes, the top two bits in the first and the low six
            // in the second: 0xE9 gives 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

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

common::Status takenSinceCleared() {
    return common::Status::failed("another program copied since the clipboard was cleared");
}

common::Status stopped() {
    return common::Status::unavailable("the clipboard has stopped");
}

}  // namespace tolvane::platform::clipboardformats
