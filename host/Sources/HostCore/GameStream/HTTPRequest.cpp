#include "HostCore/GameStream/HTTPRequest.h"

namespace tolvane {

HTTPResponse HTTPResponse::xml(std::string_view text, int status) {
    return HTTPResponse{status, "application/xml", common::toBytes(text)};
}

HTTPResponse HTTPResponse::text(std::string_view text, int status) {
    return HTTPResponse{status, "text/plain; charset=utf-8", common::toBytes(text)};
}

}  // namespace tolvane
