// Feeds arbitrary request heads to the server's head reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "roamwise/internal/gocompat/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = roamwise::gocompat::http;
    if (size > 1 << 16) return 0;  // the server refuses longer heads before reading them
    http::Request req;
    std::uint64_t length = 0;
    const int refused = http::ParseRequestHead(std::string_view(reinterpret_cast<const char*>(data), size), req, length);
    if (refused == 0) (void)req.header("Content-Type");
    return 0;
}
