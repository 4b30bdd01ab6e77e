// Feeds arbitrary datagrams to every decoder a receiver runs on them.

#include <cstddef>
#include <cstdint>

#include "roamwise/internal/wire/datagram.h"

namespace {

template <class Record>
void decode(common::ByteView body) {
    Record r;
    (void)roamwise::wire::Unmarshal(body, r);
    // Whatever was read must write back without trouble.
    (void)roamwise::wire::encodeJSON(1, r, roamwise::wire::MagicRendezvous);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace roamwise::wire;
    if (size > MaxDatagram) size = MaxDatagram;  // what a receiver reads
    const common::ByteView dg(data, size);
    const common::Bytes key(32, 0x5A);
    (void)ParseRelayData(dg);
    auto header = ReadHeader(dg);
    if (!header) return 0;
    common::ByteView body = dg.subspan(HeaderSize);
    if (header->isSigned) {
        auto opened = OpenSigned(dg, {key});
        // Unverified bodies are parsed too, to reach the JSON reader.
        body = opened ? *opened : (size > HeaderSize + TagSize ? dg.subspan(HeaderSize, size - HeaderSize - TagSize) : body);
    }
    switch (header->type) {
    case TypeRegister: decode<Register>(body); break;
    case TypeRegistered: decode<Registered>(body); break;
    case TypeConnect: decode<Connect>(body); break;
    case TypePeer: decode<Peer>(body); break;
    case TypeEnrollHost:
    case TypeEnrollClient: decode<Enroll>(body); break;
    case TypeEnrolled: decode<Enrolled>(body); break;
    case TypeError: decode<Error>(body); break;
    case TypeAllocate: decode<Allocate>(body); break;
    case TypeAllocated: decode<Allocated>(body); break;
    default: decode<Peer>(body); break;
    }
    return 0;
}
