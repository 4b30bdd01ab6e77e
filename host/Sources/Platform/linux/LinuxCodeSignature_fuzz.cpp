// Feeds arbitrary text as the program folder's manifest to its reader
// (the check reads it only once its signature holds, but a key that signs
// a wrong manifest must not make the watchdog misread it either), and checks
// its promises: what it reads are plain relative paths in byte order without
// repeats, and writing them back out as sha256sum lines gives the text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/linux/LinuxCodeSignature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tolvane::platform::LinuxCodeSignature;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto files = LinuxCodeSignature::parseManifest(text);
    if (!files) return 0;
    std::string again;
    static const char* hex = "0123456789abcdef";
    for (const auto& [path, digest] : *files) {
        if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos ||
            path.find('\n') != std::string::npos || path == "." || path == ".." || path.starts_with("../") ||
            path.find("/../") != std::string::npos || path.find("//") != std::string::npos)
            std::abort();
        for (const auto byte : digest) {
            again += hex[byte >> 4];
            again += hex[byte & 15];
        }
        again += "  " + path + "\n";
    }
    if (again != text) std::abort();
    return 0;
}
