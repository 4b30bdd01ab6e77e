// Feeds arbitrary bytes to the request parser, as a connection would deliver
// them, and checks what it promises about the body's place and the limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "HostCore/GameStream/HTTPParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    const common::ByteView bytes(data, size);
    const auto r = HTTPParser::parse(bytes);
    if (r.kind == HTTPParser::Result::Kind::complete) {
        if (r.bodyStart + r.bodyLength > size || r.bodyLength > HTTPParser::maxBody ||
            r.bodyStart > HTTPParser::maxHead + 4) {
            std::abort();
        }
        const auto target = HTTPParser::splitTarget(r.target);
        // A target that is no URL reference stays as it came.
        if (target.query.empty() && target.path != r.target && r.target.find_first_of("?#%:/") == std::string::npos) {
            std::abort();
        }
        (void)HTTPParser::addressText(r.method);
    } else if (r.kind == HTTPParser::Result::Kind::incomplete && size > HTTPParser::maxHead + 4 + HTTPParser::maxBody) {
        std::abort();  // the buffer would grow without bound
    }
    // The target alone, too.
    (void)HTTPParser::splitTarget(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
