/*
 * Converts between file paths and the text/uri-list text that applications exchange on the
 * clipboard. Parsing is lenient: a line it cannot use is dropped and the next one is tried, so bad
 * input gives fewer paths and no error. Writing escapes the bytes that are not plain, so absolute
 * paths come back unchanged when parsed.
 */
#include "Platform/Pasteboard.h"

#include <cctype>

#include "common/Bytes.h"
#include "common/Strings.h"

namespace tolvane::platform {

std::vector<std::filesystem::path> Pasteboard::parseURIList(const std::string& body) {
    std::vector<std::filesystem::path> paths;
    for (auto line : common::split(body, '\n')) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // An x-special/gnome-copied-files body opens with the action word, copy or cut, which is
        // no path.
        if (line.empty() || line[0] == '#' || line == "copy" || line == "cut") continue;
        std::string_view rest = line;
        if (!rest.starts_with("file:")) continue;
        rest.remove_prefix(5);
        // file:///path or file://localhost/path; another host is not this machine.
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            const auto slash = rest.find('/');
            if (slash == std::string_view::npos) continue;
            const auto host = rest.substr(0, slash);
            if (!host.empty() && host != "localhost") continue;
            rest.remove_prefix(slash);
        }
        if (!rest.starts_with("/")) continue;
        std::string path;
        bool ok = true;
        for (std::size_t i = 0; i < rest.size() && ok; ++i) {
            if (rest[i] != '%') {
                path += rest[i];
                continue;
            }
            // Both digits must lie inside the text: in "/a%2" i + 2 equals the size, so hi is -1
            // and the line is dropped. In "/a%20b" 2 * 16 + 0 gives 32, a space.
            const int hi = i + 2 < rest.size() ? common::hexValue(static_cast<unsigned char>(rest[i + 1])) : -1;
            const int lo = i + 2 < rest.size() ? common::hexValue(static_cast<unsigned char>(rest[i + 2])) : -1;
            if (hi < 0 || lo < 0) {
                ok = false;
                break;
            }
            path += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (!ok || path.find('\0') != std::string::npos) continue;
        paths.emplace_back(path);
    }
    return paths;
}

std::string Pasteboard::uriList(const std::vector<std::filesystem::path>& paths) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const auto& p : paths) {
        out += "file://";
        // Unsigned, because isalnum takes no negative values and c >> 4 indexes hex.
        for (unsigned char c : p.string()) {
            const bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
            if (plain) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace tolvane::platform
