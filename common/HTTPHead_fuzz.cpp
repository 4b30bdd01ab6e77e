// Feeds arbitrary bytes to the HTTP head reader, the length and coding rules
// and the chunked decoder, and checks what they promise: views inside the
// input, no field line with a stray CR or LF, a chunked body within its limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/HTTPHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = common::http;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto end = http::headEnd(input);
    const std::string_view headText = end ? input.substr(0, *end - 4) : input;
    const auto inside = [&](std::string_view v) {
        return v.empty() || (v.data() >= input.data() && v.data() + v.size() <= input.data() + input.size());
    };
    for (const bool lenient : {false, true}) {
        http::Head head;
        const http::HeadRules rules{.maxFields = 100, .skipNoColon = lenient, .allowLeadingBlank = lenient,
                                    .trimNames = lenient};
        if (http::splitHead(headText, rules, head) != http::HeadError::none) continue;
        if (head.fields.size() > 100 || !inside(head.startLine)) std::abort();
        for (const auto& f : head.fields) {
            if (!inside(f.name) || !inside(f.value) || f.name.empty()) std::abort();
            if (f.value.find_first_of("\r\n") != std::string_view::npos) std::abort();
        }
        for (const auto duplicates : {http::Duplicates::lastWins, http::Duplicates::firstWins, http::Duplicates::mustAgree}) {
            const auto length = http::contentLength(head, {.max = 65536, .sign = lenient ? http::Sign::any : http::Sign::none, .duplicates = duplicates});
            if (length.kind == http::BodyLength::Kind::valid && length.value > 65536) std::abort();
        }
        (void)http::isChunked(head);
        (void)http::statusCode(head.startLine);
        (void)http::words(head.startLine);
    }
    std::string body;
    const auto chunked = http::decodeChunked(end ? input.substr(*end) : input, 1024, body);
    if (body.size() > 1024) std::abort();
    if (chunked.kind == http::Chunked::Kind::complete && chunked.consumed > size) std::abort();
    return 0;
}
