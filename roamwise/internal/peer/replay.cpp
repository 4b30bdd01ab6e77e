#include "roamwise/internal/peer/replay.h"

namespace roamwise::peer {

bool replayWindow::check(std::uint64_t c) {
    if (!inited_) {
        inited_ = true;
        top_ = c;
        set(c);
        return true;
    }
    if (c > top_) {
        if (c - top_ >= Size) {
            bits_.fill(0);
        } else {
            // Counted, so that a top near the end of the range cannot wrap.
            for (std::uint64_t i = top_ + 1, n = c - top_; n > 0; --n, ++i) clear(i);
        }
        top_ = c;
        set(c);
        return true;
    }
    if (top_ - c >= Size) return false;  // too old
    if (test(c)) return false;          // seen
    set(c);
    return true;
}

}  // namespace roamwise::peer
