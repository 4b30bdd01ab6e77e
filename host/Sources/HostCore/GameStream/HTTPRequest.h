#pragma once
// The request and answer records of the host's HTTP and HTTPS listeners,
// shared by every route handler (pairing, launch, the extension routes).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"

namespace tolvane {

struct HTTPRequest {
    // The first word of the request line, as sent (not case-folded).
    std::string method;
    // The request target's path, percent-decoded; the raw target when it is
    // not a URL reference.
    std::string path;
    // The target's query items, percent-decoded; an item without "=" maps to
    // the empty text; of repeated names the last wins.
    std::map<std::string, std::string> query;
    // Exactly Content-Length bytes after the head.
    common::Bytes body;
    // The request came through the TLS listener.
    bool isTLS = false;
    // The host's address the connection arrived on, and the client's.
    std::optional<std::string> localIP;
    std::optional<std::string> remoteIP;
    // DER bytes of the client's certificate (TLS only).
    std::optional<common::Bytes> peerCertDER;
};

// A request path as the log shows it: whole up to `maxLoggedPath` bytes;
// longer, its first bytes (cut at a character boundary), an ellipsis and its
// length ("/AAAA… (15000 bytes)"), so a stranger's long path cannot fill the
// log.
inline constexpr std::size_t maxLoggedPath = 200;
std::string loggedPath(std::string_view path);

struct HTTPResponse {
    int status = 200;
    std::string contentType;
    common::Bytes body;

    // "application/xml", the text in UTF-8.
    static HTTPResponse xml(std::string_view text, int status = 200);
    // "text/plain; charset=utf-8", the text in UTF-8.
    static HTTPResponse text(std::string_view text, int status = 200);

    bool operator==(const HTTPResponse&) const = default;
};

}  // namespace tolvane
