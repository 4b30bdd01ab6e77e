#pragma once
// Which sequence numbers an opener has accepted: a 1024-bit map behind the
// highest accepted sequence. Bit d stands for sequence highest − d.

#include <array>
#include <cstdint>
#include <optional>

#include "VXLProtocol/RejectReason.h"

namespace vxl {

class ReplayWindow {
public:
    static constexpr std::uint64_t size = 1024;

    // replayOld for 0 and for sequences 1024 or more behind the highest,
    // replayDup for one already accepted, nothing when it may be accepted.
    std::optional<RejectReason> check(std::uint64_t sequence) const;
    // Marks a sequence (never 0) as seen; sequences above the highest move
    // the window forward.
    void accept(std::uint64_t sequence);
    std::uint64_t highestSequence() const { return highest_; }

private:
    void slide(std::uint64_t n);
    std::array<std::uint64_t, 16> words_{};
    std::uint64_t highest_ = 0;
};

}  // namespace vxl
