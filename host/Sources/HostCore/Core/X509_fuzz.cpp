// Client certificates arrive from the network during pairing: PEM decoding,
// the DER walk and the checks on them must hold for any bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "HostCore/Core/X509.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const common::ByteView bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto der = tolvane::X509::derFromPEM(text)) {
        (void)tolvane::X509::signature(*der);
        (void)tolvane::X509::verify(*der, bytes, bytes);
    }
    (void)tolvane::X509::signature(bytes);
    for (std::size_t pos = 0; pos < size && pos < 64; ++pos) (void)tolvane::X509::readTLV(bytes, pos);
    (void)tolvane::X509::publicKey(bytes);
    return 0;
}
