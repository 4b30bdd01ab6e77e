#pragma once
// What capture tests share: the YCbCr a colour must come out as, a sample of
// an NV12 picture, and a collector of what a stream delivers.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ScreenCapture.h"

namespace tolvane::platform::testing {

struct YUV {
    double y, u, v;
};

// The YCbCr of an RGB colour (0xRRGGBB), computed from the matrix's definition.
inline YUV expectedYUV(unsigned long rgb, CaptureColorMatrix matrix, bool full) {
    const double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    const double kr = matrix == CaptureColorMatrix::rec601 ? 0.299 : 0.2126;
    const double kb = matrix == CaptureColorMatrix::rec601 ? 0.114 : 0.0722;
    const double y = kr * r + (1 - kr - kb) * g + kb * b;
    const double cb = (b - y) / (2 * (1 - kb)), cr = (r - y) / (2 * (1 - kr));
    if (full) return {255 * y, std::clamp(128 + 255 * cb, 0.0, 255.0), std::clamp(128 + 255 * cr, 0.0, 255.0)};
    return {16 + 219 * y, 128 + 224 * cb, 128 + 224 * cr};
}

// The Y, U and V at (x, y) of an NV12 picture.
inline YUV sampleNV12(const CapturedImage& image, int x, int y) {
    const auto& luma = image.planes.at(0);
    const auto& chroma = image.planes.at(1);
    const std::size_t c = std::size_t(y / 2) * chroma.stride + std::size_t(x / 2) * 2;
    return {double(luma.bytes.at(std::size_t(y) * luma.stride + x)), double(chroma.bytes.at(c)),
            double(chroma.bytes.at(c + 1))};
}

inline bool near(const YUV& a, const YUV& b, double tolerance = 3) {
    return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance && std::abs(a.v - b.v) <= tolerance;
}

// Settings of a test stream: NV12, rec709, limited range, 60 frames a
// second, no pointer.
inline CaptureSettings testSettings(int width, int height) {
    CaptureSettings s;
    s.width = width;
    s.height = height;
    s.minimumFrameInterval = 1.0 / 60;
    s.pixelFormat = CapturePixelFormat::nv12;
    s.colorMatrix = CaptureColorMatrix::rec709;
    s.showsCursor = false;
    return s;
}

// Whether the centre of each quadrant of `image` (top left, top right, bottom
// left, bottom right) has the colour (0xRRGGBB) given for it.
inline bool showsQuadrants(const CapturedImage& image, const std::array<std::uint32_t, 4>& colours,
                           const CaptureSettings& s) {
    const int w = image.width, h = image.height;
    const int xs[] = {w / 4, 3 * w / 4, w / 4, 3 * w / 4};
    const int ys[] = {h / 4, h / 4, 3 * h / 4, 3 * h / 4};
    for (std::size_t q = 0; q < 4; ++q) {
        if (!near(sampleNV12(image, xs[q], ys[q]), expectedYUV(colours[q], s.colorMatrix, s.fullRange))) return false;
    }
    return true;
}

// Collects what a stream delivers, in order.
struct CapturedFrames {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<const CapturedImage>> complete;
    std::vector<CaptureFrameStatus> statuses;
    std::vector<std::chrono::steady_clock::time_point> times;  // of each status
    std::optional<std::string> stopped;

    ScreenCapture::FrameHandler handler() {
        return [this](CaptureFrameStatus status, std::shared_ptr<const CapturedImage> image) {
            {
                std::lock_guard guard(mutex);
                if (status == CaptureFrameStatus::complete) complete.push_back(std::move(image));
                statuses.push_back(status);
                times.push_back(std::chrono::steady_clock::now());
            }
            // Told outside the lock: the waiter, woken, does not wait for it
            // again (which benchmarks would count as the capture's work).
            changed.notify_all();
        };
    }
    ScreenCapture::StopHandler stopHandler() {
        return [this](const common::Status& e) {
            std::lock_guard guard(mutex);
            stopped = e.text();
            changed.notify_all();
        };
    }
    // Waits (at most `limit`) for a complete frame for which `good` holds.
    template <typename Good>
    std::shared_ptr<const CapturedImage> waitForComplete(Good good,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        std::size_t looked = 0;
        std::shared_ptr<const CapturedImage> found;
        changed.wait_for(lock, limit, [&] {
            for (; looked < complete.size() && !found; ++looked) {
                if (good(*complete[looked])) found = complete[looked];
            }
            return found != nullptr || stopped.has_value();
        });
        return found;
    }
    std::size_t statusCount() {
        std::lock_guard guard(mutex);
        return statuses.size();
    }
    // The statuses delivered after the first `from`.
    std::vector<CaptureFrameStatus> statusesFrom(std::size_t from) {
        std::lock_guard guard(mutex);
        return {statuses.begin() + std::ptrdiff_t(std::min(from, statuses.size())), statuses.end()};
    }
    // Waits (at most `limit` for each) for an idle status after the first
    // `from`, and then for `more` statuses after that one: those, in the
    // stream's order however late a busy machine brings them, or nothing
    // when one did not come in time.
    std::optional<std::vector<CaptureFrameStatus>> statusesAfterIdle(
        std::size_t from, std::size_t more, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        std::size_t idle = from;
        const bool settled = changed.wait_for(lock, limit, [&] {
            for (; idle < statuses.size(); ++idle) {
                if (statuses[idle] == CaptureFrameStatus::idle) return true;
            }
            return false;
        });
        if (!settled) return std::nullopt;
        if (!changed.wait_for(lock, limit, [&] { return statuses.size() >= idle + 1 + more; })) return std::nullopt;
        return std::vector<CaptureFrameStatus>(statuses.begin() + std::ptrdiff_t(idle + 1),
                                               statuses.begin() + std::ptrdiff_t(idle + 1 + more));
    }
    // The statuses after the first `from`, each with its time in
    // milliseconds since `start`, and why the stream stopped, if it did: for
    // a failure's message.
    std::string describeFrom(std::size_t from, std::chrono::steady_clock::time_point start) {
        std::lock_guard guard(mutex);
        static constexpr const char* kNames[] = {"complete", "idle", "blank", "suspended", "started", "stopped"};
        std::string text;
        for (std::size_t i = from; i < statuses.size(); ++i) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - start).count();
            text += (text.empty() ? "" : " ") + std::string(kNames[std::size_t(statuses[i])]) + "@" +
                    std::to_string(ms) + "ms";
        }
        if (text.empty()) text = "none";
        if (stopped) text += "; stopped: " + *stopped;
        return text;
    }
    std::optional<std::string> waitForStop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return stopped.has_value(); });
        return stopped;
    }
};

}  // namespace tolvane::platform::testing
