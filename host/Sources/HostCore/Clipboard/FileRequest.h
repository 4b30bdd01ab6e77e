#pragma once
// One request head of the file server's HTTP/1.1 dialect: a request line, a
// path and query from an origin-form (or absolute) target, and headers. Bodies
// come with a Content-Length only (a signed decimal, not negative; several
// must agree); a transfer coding is refused. Lines end in CR LF alone
// (common/HTTPHead.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/Bytes.h"

namespace tolvane {

struct FileRequest {
    static constexpr std::size_t maxFields = 100;

    std::string method;                         // the first word, as sent
    std::string path;                           // percent-decoded
    std::map<std::string, std::string> query;   // percent-decoded; a later duplicate wins
    std::map<std::string, std::string> headers; // names lower-cased, names and values trimmed
    std::int64_t contentLength = 0;             // 0 when absent

    // False only when the "connection" header says close (in any letter case).
    bool keepAlive() const;
    // The header's value, when sent.
    std::optional<std::string> header(const std::string& lowerName) const;

    // A head without its blank line; nothing when it is not a valid head.
    static std::optional<FileRequest> parse(common::ByteView head);
};

}  // namespace tolvane
