#pragma once
// What the pasteboard's types are called on a Linux clipboard, shared by the
// X11 and the Wayland clipboards: X targets and Wayland MIME types are the
// same names (GTK and Qt offer the X names on Wayland too).
//
// Plain text goes out as "text/plain;charset=utf-8", UTF8_STRING,
// "text/plain" and TEXT (UTF-8) and STRING (Latin-1); images as image/png
// and image/tiff; file URLs as text/uri-list, x-special/gnome-copied-files
// and x-special/mate-copied-files (every file manager reads one of them);
// the concealed marker as x-kde-passwordManagerHint "secret". Read back,
// text is taken in that order, STRING converted from Latin-1; files from
// text/uri-list or x-special/gnome-copied-files (file: URIs only).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Pasteboard.h"
#include "common/Bytes.h"

namespace tolvane::platform::clipboard {

inline constexpr const char* utf8String = "UTF8_STRING";
inline constexpr const char* textPlainUtf8 = "text/plain;charset=utf-8";
inline constexpr const char* uriList = "text/uri-list";
inline constexpr const char* gnomeFiles = "x-special/gnome-copied-files";
inline constexpr const char* mateFiles = "x-special/mate-copied-files";
inline constexpr const char* png = "image/png";
inline constexpr const char* tiff = "image/tiff";
// Password managers mark what they copy so that clipboard tools keep it to themselves.
inline constexpr const char* concealed = "x-kde-passwordManagerHint";

// The names a pasteboard type is offered under, best first; none for types
// that stay in this process (private markers).
std::vector<std::string> namesOf(const std::string& type);
// What goes out under `name` for the item's data of its pasteboard type
// (`bytes`): STRING in Latin-1, file lists in the file managers' form, the
// concealed marker as "secret", anything else as it is.
common::Bytes encodeFor(const std::string& name, const common::Bytes& bytes);

std::string latin1ToUtf8(const common::Bytes& b);
common::Bytes utf8ToLatin1(const common::Bytes& b);

// Reading another program's copy: `offers` says whether it offers a name,
// `read` brings that name's bytes (nothing when it is not offered or the
// read failed).
struct Offered {
    std::function<bool(const std::string& name)> offers;
    std::function<std::optional<common::Bytes>(const std::string& name)> read;
};
// Its files, in order (from the first list that names any).
std::vector<std::filesystem::path> offeredFiles(const Offered& offered);
// Its pasteboard types: files first, then images, text, the concealed marker.
std::vector<std::string> offeredTypes(const Offered& offered);
// The data of one pasteboard type: text as UTF-8, a file URL as the first
// file's URI; any other type by its own name.
std::optional<common::Bytes> offeredData(const Offered& offered, const std::string& type);

// What this process put on the clipboard.
struct LocalCopy {
    std::vector<Pasteboard::Item> items;

    // The types of every item, each once, in item order.
    std::vector<std::string> types() const;
    // The item giving `type`, and whether it only promises it; none when no item has it.
    const Pasteboard::Item* item(const std::string& type, bool& promised) const;
    // The files of its file URLs, in item order.
    std::vector<std::filesystem::path> files() const;
};

// A copied image (PNG, TIFF) as PNG or as TIFF; nothing when it does not decode.
std::optional<common::Bytes> pngOf(common::ByteView image);
std::optional<common::Bytes> tiffOf(common::ByteView image);

}  // namespace tolvane::platform::clipboard
