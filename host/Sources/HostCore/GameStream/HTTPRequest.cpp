/*
 * Builds responses by joining a status and a fixed content type with the text as bytes, and
 * shortens request paths for the log.
 */
#include "HostCore/GameStream/HTTPRequest.h"

#include "common/Log.h"

namespace tolvane {

std::string loggedPath(std::string_view path) {
    return Log::clipped(path, maxLoggedPath);
}

HTTPResponse HTTPResponse::xml(std::string_view text, int status) {
    return HTTPResponse{status, "application/xml", common::toBytes(text)};
}

HTTPResponse HTTPResponse::text(std::string_view text, int status) {
    return HTTPResponse{status, "text/plain; charset=utf-8", common::toBytes(text)};
}

}  // namespace tolvane
