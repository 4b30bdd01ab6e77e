#include "HostCore/System/SessionReport.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "HostCore/Core/AtomicFile.h"
#include "HostCore/Core/Brand.h"
#include "HostCore/Core/Log.h"

namespace tolvane {

namespace {

std::string iso8601(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

}  // namespace

std::string SessionReport::json() const {
    nlohmann::json j = {
        {"start", iso8601(start)},
        {"end", iso8601(end)},
        {"client", client},
        {"width", width},
        {"height", height},
        {"fps", fps},
        {"codec", codec},
        {"bitrateKbps", bitrateKbps},
        {"display", display},
        {"avgFps", avgFps},
        {"minFps", minFps},
        {"avgMbps", avgMbps},
        {"peakMbps", peakMbps},
        {"keyframeRequests", keyframeRequests},
        {"sendFailures", sendFailures},
        {"skippedFrames", skippedFrames},
        {"maxFrameKB", maxFrameKB},
        {"endReason", endReason},
        {"source", source},
    };
    if (adaptations) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& a : *adaptations) {
            list.push_back({{"t", a.t}, {"fps", a.fps}, {"bitrateKbps", a.bitrateKbps}, {"reason", a.reason}});
        }
        j["adaptations"] = std::move(list);
    }
    if (appliedFpsAvg) j["appliedFpsAvg"] = *appliedFpsAvg;
    if (appliedFpsMin) j["appliedFpsMin"] = *appliedFpsMin;
    if (captureStalls) j["captureStalls"] = *captureStalls;
    if (longestCaptureStallMs) j["longestCaptureStallMs"] = *longestCaptureStallMs;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SessionReport::append() const {
    append(Brand::logsDirectory() / "sessions.jsonl");
}

void SessionReport::append(const std::filesystem::path& file) const {
    const std::string line = json() + "\n";
    try {
        AtomicFile::append(common::view(line), file, 0644);
    } catch (const AtomicFile::Error& e) {
        Log::error("report", "could not append to " + file.filename().string() + ": " + e.description());
    }
}

}  // namespace tolvane
