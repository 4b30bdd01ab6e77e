#include "HostCore/GameStream/HTTPRequest.h"

namespace tolvane {

std::string loggedPath(std::string_view path) {
    if (path.size() <= maxLoggedPath) return std::string(path);
    std::size_t cut = maxLoggedPath;
    // Not inside a UTF-8 sequence: back to the start of its character.
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
    return std::string(path.substr(0, cut)) + "\xE2\x80\xA6 (" + std::to_string(path.size()) + " bytes)";
}

HTTPResponse HTTPResponse::xml(std::string_view text, int status) {
    return HTTPResponse{status, "application/xml", common::toBytes(text)};
}

HTTPResponse HTTPResponse::text(std::string_view text, int status) {
    return HTTPResponse{status, "text/plain; charset=utf-8", common::toBytes(text)};
}

}  // namespace tolvane
