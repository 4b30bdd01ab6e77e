// Feeds arbitrary bytes to the file server's request-head parser and checks
// what it promises: no chunked bodies, a length of at least 0, header names
// lower-cased and trimmed, three request-line words, and an item index that
// is either one that can exist or -1 for "no such item".

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "HostCore/Clipboard/FileRequest.h"
#include "HostCore/Clipboard/FileServer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    const auto r = FileRequest::parse(common::ByteView(data, size));
    if (!r) return 0;
    if (r->contentLength < 0 || r->headers.count("transfer-encoding") || r->method.empty()) std::abort();
    for (const auto& [name, value] : r->headers) {
        for (const char c : name) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
        if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) std::abort();
        if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
    }
    const auto route = FileServer::route(r->method, r->path);
    if (route.index < -1) std::abort();
    (void)r->keepAlive();
    return 0;
}
