// Fuzzes the jitter buffer with the sequence numbers an authenticated sender
// may choose (any 64-bit value, in any order) mixed with the pump's reads,
// discards and the teardown's flush. Each operation takes 1 + 8 bytes:
//   op % 4 == 0: insert the frame with sequence = base + (value as a signed
//                delta) or, when op & 4, the value itself;
//   op % 4 == 1: read value % 1000 samples;
//   op % 4 == 2: discard value % 1000 samples;
//   op % 4 == 3: flush.
// Invariants: the occupancy stays within 0 ... 12000, a read writes exactly
// what it was asked for, and a discard never drops more than is buffered.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ReceiverCore/Audio/JitterBuffer.h"
#include "common/Bytes.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vxl::JitterBuffer buffer;
    std::vector<std::int16_t> frame(480), out(1000 + 1);
    std::uint64_t base = 1000;
    for (std::size_t at = 0; at + 9 <= size; at += 9) {
        const std::uint8_t op = data[at];
        const std::uint64_t value = common::loadBE64(data + at + 1);
        switch (op % 4) {
            case 0: {
                const std::uint64_t sequence = (op & 4) ? value : base + std::uint64_t(std::int64_t(std::int8_t(value)));
                for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::int16_t(sequence + i);
                buffer.insert(sequence, frame);
                ++base;
                break;
            }
            case 1: {
                const int count = int(value % 1000);
                out[std::size_t(count)] = 0x5A5A;  // a guard just past the read
                const int missing = buffer.read(out.data(), count);
                check(out[std::size_t(count)] == 0x5A5A);
                check(missing >= 0 && missing <= count / 480 + 1);
                break;
            }
            case 2: {
                const int before = buffer.occupancySamples();
                const int dropped = buffer.discard(int(value % 1000));
                check(dropped >= 0 && dropped <= before && buffer.occupancySamples() == before - dropped);
                break;
            }
            default: buffer.flush(); break;
        }
        const int occupancy = buffer.occupancySamples();
        check(occupancy >= 0 && occupancy <= vxl::JitterBuffer::capSamples);
    }
    return 0;
}
