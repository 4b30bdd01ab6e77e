#pragma once
// Encode times gathered window by window, as the encoder policies judge
// them: a window holds at least `frames` encodes and `seconds` of them at the
// stream's rate, and a full one gives its slowest 5 % (the 95th percentile)
// and its mean, and starts again empty.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace tolvane {

class EncodeTimeWindow {
public:
    struct Judged {
        double p95 = 0;
        double mean = 0;
    };

    EncodeTimeWindow(int frames, double seconds) : frames_(frames), seconds_(seconds) {}

    // Adds an encode's time; the window's figures once it is full.
    std::optional<Judged> add(double encodeSeconds, int fps) {
        const auto size =
            static_cast<std::size_t>(std::max(frames_, static_cast<int>(std::ceil(seconds_ * fps))));
        times_.push_back(encodeSeconds);
        if (times_.size() < size) return std::nullopt;
        Judged judged;
        for (const double t : times_) judged.mean += t;
        judged.mean /= double(times_.size());
        const std::size_t rank = static_cast<std::size_t>(std::ceil(0.95 * double(times_.size()))) - 1;
        std::nth_element(times_.begin(), times_.begin() + std::ptrdiff_t(rank), times_.end());
        judged.p95 = times_[rank];
        times_.clear();
        return judged;
    }
    // Starts an empty window.
    void clear() { times_.clear(); }

private:
    int frames_;
    double seconds_;
    std::vector<double> times_;
};

}  // namespace tolvane
