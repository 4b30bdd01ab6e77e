#pragma once
// Encode times gathered window by window, as the encoder policies judge
// them: a window holds at least `frames` encodes and `seconds` of them at the
// stream's rate, and a full one gives its slowest 5 % (the 95th percentile),
// its mean and the rate its encodes keep, and starts again empty.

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
        // Frames a second that come out of these encodes, in their order,
        // when a picture comes every interval of the stream's rate and the
        // encoder takes the newest one as it is done with the last (at once
        // if one came meanwhile; the older ones are skipped), else the next
        // to come: the stream's rate while they fit the interval, 1 / mean
        // while each runs past it, and between the two when a slow one now
        // and then holds the next ones back long enough for a skip.
        double kept = 0;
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
        judged.kept = keptRate(fps);
        const std::size_t rank = static_cast<std::size_t>(std::ceil(0.95 * double(times_.size()))) - 1;
        std::nth_element(times_.begin(), times_.begin() + std::ptrdiff_t(rank), times_.end());
        judged.p95 = times_[rank];
        times_.clear();
        return judged;
    }
    // Starts an empty window.
    void clear() { times_.clear(); }

private:
    // Judged::kept of the window's encodes, as they came.
    double keptRate(int fps) const {
        const double rate = std::max(fps, 1);
        long long taken = 0;  // the picture being encoded: the one that came at taken / rate
        double start = 0;     // when its encode started
        for (const double t : times_) {
            const double done = start + t;
            const auto newest = static_cast<long long>(std::floor(done * rate + 1e-9));
            if (newest > taken) {
                taken = newest;
                start = done;
            } else {
                start = double(++taken) / rate;
            }
        }
        // `start` is when the encode after the window's last one starts:
        // past 0 once one encode was counted (it moves to a picture's
        // arrival, 1 / rate at the earliest, or to an encode's end that
        // reached one), and add() judges no empty window.
        return double(times_.size()) / start;
    }

    int frames_;
    double seconds_;
    std::vector<double> times_;
};

}  // namespace tolvane
