// Feeds arbitrary text to what the login-screen service still reads as
// text about the greeter's X server: logind's display of the greeter
// session, and the server's command line (/proc/<pid>/cmdline, written by
// that server). The display read must be ":" and digits; the command line
// must split into arguments that join back to the text, and the authority
// file must be one of them.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "HostCore/Engine/LoginWindowHost.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto display = tolvane::LoginWindowHost::localDisplay(text)) {
        if (display->size() < 2 || display->front() != ':' ||
            !std::all_of(display->begin() + 1, display->end(), [](char c) { return c >= '0' && c <= '9'; }))
            std::abort();
    }
    const auto argv = tolvane::LoginWindowHost::commandLine(text);
    std::string joined;
    for (const auto& argument : argv) joined += argument + std::string(1, '\0');
    if (!(joined == text || (!text.empty() && text.back() != '\0' && joined == std::string(text) + '\0')))
        std::abort();
    if (const auto auth = tolvane::LoginWindowHost::authArgument(argv))
        if (std::find(argv.begin(), argv.end(), *auth) == argv.end()) std::abort();
    return 0;
}
