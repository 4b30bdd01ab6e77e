// Feeds what another program on the desktop offers on the clipboard to the
// shared readers of the X and Wayland clipboards: the list of targets (or
// MIME types) it offers, and the bodies it answers for them (uri-lists and
// copied-files lists, texts in UTF-8 and Latin-1). Checks their promises:
// the types offered are each known and listed once; the files read are
// absolute paths; a file list offered back and read again gives the same
// first file.
//
// Input: the offered names, one a line, up to an empty line; then the body
// every name answers with.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "Platform/Pasteboard.h"
#include "Platform/linux/shared/ClipboardFormats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane::platform;
    namespace cf = clipboardformats;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find("\n\n");
    const std::string_view targets = input.substr(0, split);
    const std::string body(split == std::string_view::npos ? std::string_view() : input.substr(split + 2));
    std::set<std::string, std::less<>> offered;
    for (std::size_t at = 0; at <= targets.size();) {
        const auto end = std::min(targets.find('\n', at), targets.size());
        offered.emplace(targets.substr(at, end - at));
        at = end + 1;
    }
    const auto offers = [&](const std::string& name) { return offered.count(name) > 0; };
    const cf::Fetch fetch = [&](const std::string& format) -> std::optional<common::Bytes> {
        if (!offers(format)) return std::nullopt;
        return common::Bytes(body.begin(), body.end());
    };

    for (const auto clipboard : {cf::Clipboard::x11, cf::Clipboard::wayland}) {
        const auto files = cf::readFiles(fetch);
        const auto types = cf::typesOffered(offers, !files.empty(), clipboard);
        std::set<std::string> seen;
        for (const auto& type : types) {
            if (!seen.insert(type).second) std::abort();
            if (type != Pasteboard::fileURL && type != Pasteboard::png && type != Pasteboard::tiff &&
                type != Pasteboard::plainText && type != Pasteboard::concealedType)
                std::abort();
            (void)cf::readData(type, clipboard, fetch);
        }
        for (const auto& file : files) {
            if (!file.is_absolute()) std::abort();
        }
        if (!files.empty()) {
            const auto again = Pasteboard::parseURIList(Pasteboard::uriList({files.front()}));
            if (again.empty() || again.front() != files.front()) std::abort();
        }
        for (const auto& format : cf::textFormats(clipboard)) {
            (void)cf::textFrom(format, common::Bytes(body.begin(), body.end()));
        }
    }
    return 0;
}
