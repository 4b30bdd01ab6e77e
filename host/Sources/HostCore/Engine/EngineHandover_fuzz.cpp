// Feeds arbitrary messages, with an arbitrary count of descriptors said to
// have come with them, to the readers of the login-screen service's two
// processes (root reads only Requests), and checks what they promise: a
// message is refused, or read into a value that writes back to exactly the
// bytes read and whose descriptors are the ones that came.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "HostCore/Engine/EngineHandover.h"

namespace {

using namespace tolvane::handover;

template <typename Message>
void check(common::ByteView bytes, std::size_t descriptors) {
    const auto read = Message::decode(bytes, descriptors);
    if (!read) return;
    const common::Bytes written = read->encode();
    if (written.size() != bytes.size() || !std::equal(written.begin(), written.end(), bytes.begin())) std::abort();
    if (Message::decode(written, descriptors) != read) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte: how many descriptors came (0 ... 7).
    const std::size_t descriptors = data[0] & 7;
    const common::ByteView bytes(data + 1, size - 1);
    check<Request>(bytes, descriptors);
    check<Answer>(bytes, descriptors);
    check<Greeting>(bytes, descriptors);
    if (const auto g = Greeting::decode(bytes, descriptors)) {
        if (g->descriptors() != descriptors) std::abort();
        if (g->display && *g->display > Greeting::maxDisplay) std::abort();
        if (g->authority && g->desktop != Desktop::x11) std::abort();
    }
    if (const auto a = Answer::decode(bytes, descriptors); a && a->error > Answer::maxError) std::abort();
    return 0;
}
