#pragma once
// The names the pasteboard's types go under on a Linux clipboard (X targets
// and Wayland MIME types), and the bodies those names carry, shared by the
// clipboard backends.
//
// Plain text is UTF8_STRING, "text/plain;charset=utf-8" (also "text/plain"
// on Wayland, read as UTF-8), STRING (Latin-1) and TEXT; images image/png and
// image/tiff; file lists text/uri-list and x-special/gnome-copied-files
// (GNOME and the file managers that follow it; x-special/mate-copied-files
// too when offering); x-kde-passwordManagerHint (set by password managers)
// the concealed marker, sent as "secret".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Pasteboard.h"
#include "common/Bytes.h"
#include "common/Status.h"

namespace tolvane::platform::clipboardformats {

inline constexpr const char* utf8String = "UTF8_STRING";
inline constexpr const char* textPlainUtf8 = "text/plain;charset=utf-8";
inline constexpr const char* textPlain = "text/plain";
inline constexpr const char* latin1String = "STRING";
inline constexpr const char* text = "TEXT";
inline constexpr const char* uriList = "text/uri-list";
inline constexpr const char* gnomeFiles = "x-special/gnome-copied-files";
inline constexpr const char* mateFiles = "x-special/mate-copied-files";
inline constexpr const char* png = "image/png";
inline constexpr const char* tiff = "image/tiff";
inline constexpr const char* concealed = "x-kde-passwordManagerHint";

enum class Clipboard { x11, wayland };

// The names a pasteboard type is offered under, best first; none for a type
// that stays in this process.
std::vector<std::string> formatsOf(const std::string& type, Clipboard clipboard);
// The pasteboard type a name is offered for; nothing for another name.
std::optional<std::string> typeOf(const std::string& format, Clipboard clipboard);
// The body of `format` for `data` of its pasteboard type (a file list as
// gnome-copied-files wants it, Latin-1 for STRING, "secret" for the marker).
common::Bytes encode(const std::string& format, const common::Bytes& data);

// The names a plain text is read from, best first, and its UTF-8 from the
// body of one of them.
std::vector<std::string> textFormats(Clipboard clipboard);
std::string textFrom(const std::string& format, const common::Bytes& body);
// The names a file list is read from, best first.
std::vector<std::string> fileListFormats();

// This process's copy: the types of `items`, each once, in item order; the
// item giving `type` (and whether it only promises it), nothing when none
// does; the file locations of their file URLs.
std::vector<std::string> typesOf(const std::vector<Pasteboard::Item>& items);
const Pasteboard::Item* itemFor(const std::vector<Pasteboard::Item>& items, const std::string& type, bool& promised);
std::vector<std::filesystem::path> filesOf(const std::vector<Pasteboard::Item>& items);
// What this process's copy holds of `type`: its data, or the provider that
// promises it, to be asked by the caller (off the clipboard's thread).
struct LocalData {
    std::optional<common::Bytes> bytes;
    Pasteboard::Provider provider;
    std::optional<common::Bytes> take(const std::string& type) { return provider ? provider(type) : std::move(bytes); }
};
LocalData localData(const std::vector<Pasteboard::Item>& items, const std::string& type);

// Another program's copy, read through `fetch` (the body of a name it
// offers; nothing when it offers none or the read failed): its file list
// (the first name that holds files), the data of a pasteboard type (a file
// URL is the first file's), and the types an offer holds, given whether it
// offers a name and holds files.
using Fetch = std::function<std::optional<common::Bytes>(const std::string& format)>;
std::vector<std::filesystem::path> readFiles(const Fetch& fetch);
std::optional<common::Bytes> readData(const std::string& type, Clipboard clipboard, const Fetch& fetch);
std::vector<std::string> typesOffered(const std::function<bool(const std::string&)>& offers, bool holdsFiles,
                                      Clipboard clipboard);

std::string latin1ToUtf8(const common::Bytes& b);
common::Bytes utf8ToLatin1(const common::Bytes& b);

// Why writeItem() refuses an item: another program copied after this
// process cleared the clipboard, or the clipboard's thread has stopped.
common::Status takenSinceCleared();
common::Status stopped();

}  // namespace tolvane::platform::clipboardformats
