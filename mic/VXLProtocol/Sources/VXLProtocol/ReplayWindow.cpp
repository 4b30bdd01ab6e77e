/*
 * Tracks accepted sequences as bits counted back from the highest one. Checking changes nothing,
 * and accepting either sets a bit or first slides the map forward.
 */
#include "VXLProtocol/ReplayWindow.h"

#include "VXLProtocol/VXL.h"

namespace vxl {

static_assert(ReplayWindow::size == VXL::replayWindowSize);

std::optional<RejectReason> ReplayWindow::check(std::uint64_t sequence) const {
    if (sequence == 0) return RejectReason::replayOld;
    if (sequence > highest_) return std::nullopt;
    const std::uint64_t d = highest_ - sequence;
    if (d >= size) return RejectReason::replayOld;
    if (words_[d / 64] >> (d % 64) & 1) return RejectReason::replayDup;
    return std::nullopt;
}

void ReplayWindow::accept(std::uint64_t sequence) {
    if (sequence == 0) return;
    if (sequence > highest_) {
        // Slides by the distance from the old highest, so this must precede its update.
        slide(sequence - highest_);
        highest_ = sequence;
        words_[0] |= 1;
        return;
    }
    const std::uint64_t d = highest_ - sequence;
    if (d < size) words_[d / 64] |= std::uint64_t(1) << (d % 64);
}

void ReplayWindow::slide(std::uint64_t n) {
    if (n >= size) {
        words_.fill(0);
        return;
    }
    const std::size_t q = n / 64;
    const unsigned r = n % 64;
    const auto old = [&](std::ptrdiff_t j) -> std::uint64_t { return j < 0 ? 0 : words_[std::size_t(j)]; };
    // Runs downwards because the shift is in place and each word reads only itself and lower ones.
    // Sliding by 65 moves bit 0 to bit 65.
    for (std::ptrdiff_t j = 15; j >= 0; --j) {
        const std::ptrdiff_t from = j - std::ptrdiff_t(q);
        std::uint64_t w = old(from) << r;
        // Skipped for whole-word slides, where shifting by 64 would be undefined.
        if (r != 0) w |= old(from - 1) >> (64 - r);
        words_[std::size_t(j)] = w;
    }
}

}  // namespace vxl
