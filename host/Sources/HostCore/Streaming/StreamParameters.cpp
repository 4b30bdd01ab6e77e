/*
 * Turns the attributes a client announced, plus the launch's own values, into the checked settings
 * of a stream. parse fills one StreamParameters from top to bottom, and the order matters where a
 * later value depends on an earlier one. describe takes the raw attributes instead and builds a
 * log line from them, so the two can differ for the same input.
 */
#include "HostCore/Streaming/StreamParameters.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "common/Strings.h"

namespace tolvane {

namespace {

// Gives nullopt both for a missing attribute and for text that does not parse, so callers need
// only one fallback.
std::optional<std::int64_t> number(const SDPAttributes& attributes, std::string_view name) {
    const auto it = attributes.find(std::string(name));
    if (it == attributes.end()) return std::nullopt;
    return common::parseInteger(it->second);
}

std::string text(const SDPAttributes& attributes, std::string_view name, const char* fallback) {
    const auto it = attributes.find(std::string(name));
    return it == attributes.end() ? std::string(fallback) : it->second;
}

}  // namespace

StreamParameters StreamParameters::parse(const SDPAttributes& a, const Launch& launch) {
    StreamParameters p;
    // Fallbacks nest: an unreadable configured bit rate gives way to the maximum one, and that to
    // 20000.
    const auto value = [&](std::string_view name, std::int64_t fallback) { return number(a, name).value_or(fallback); };
    // Clearing the lowest bit makes the size even, 7001 becoming 7000. The limits are even
    // themselves, so the result stays within them.
    p.width = std::clamp<std::int64_t>(value(sdp::viewportWidth, launch.width), 320, 8192) & ~std::int64_t{1};
    p.height = std::clamp<std::int64_t>(value(sdp::viewportHeight, launch.height), 240, 8192) & ~std::int64_t{1};
    p.fps = std::clamp<std::int64_t>(value(sdp::maxFPS, launch.fps), 10, 240);
    // The client's rate is clamped before it is scaled, so that no value it
    // sends can overflow the arithmetic.
    p.bitrateKbps =
        std::clamp<std::int64_t>(value(sdp::configuredBitrate, value(sdp::maximumBitrate, 20000)), 0, maxBitrateKbps);
    p.encoderKbps = std::max<std::int64_t>(1000, p.bitrateKbps * 80 / 100);
    p.codec = value(sdp::bitStreamFormat, 0) == 1 ? VideoCodec::hevc : VideoCodec::h264;
    p.encryption = value(sdp::encryption, 0) | launch.sealMask;
    p.askedPacketSize = value(sdp::packetSize, 1392);
    // Must come after encryption is set, because videoSealed reads it. A request for 100 becomes
    // 256; one for 2000 becomes 1500, or 1424 when sealed.
    p.packetSize = std::min<std::int64_t>(p.videoSealed() ? 1424 : 1500, std::max<std::int64_t>(p.askedPacketSize, 256));
    p.minFec = std::clamp<std::int64_t>(value(sdp::minFecPackets, 2), 0, 64);
    p.audioPacketMs = value(sdp::audioPacketDuration, 5);
    if (p.audioPacketMs != 5 && p.audioPacketMs != 10 && p.audioPacketMs != 20) p.audioPacketMs = 5;
    p.features = value(sdp::features, 0);
    // Clamped while still 64 bits wide, so the cast to int cannot change the value.
    p.colorMode = static_cast<int>(std::clamp<std::int64_t>(value(sdp::colorMode, 0), INT32_MIN, INT32_MAX));
    return p;
}

std::string StreamParameters::describe(const SDPAttributes& a, int sealMask) {
    const std::string bitrate =
        a.count(std::string(sdp::configuredBitrate)) ? text(a, sdp::configuredBitrate, "?") : text(a, sdp::maximumBitrate, "?");
    const std::string format = text(a, sdp::bitStreamFormat, "0");
    // Names the format asked for, not the one used: 2 is logged as AV1 although parse picks H.264
    // for it.
    const std::string codec = format == "1" ? "HEVC" : format == "2" ? "AV1" : "H.264";
    const std::string launchFixed = sealMask ? " (launch fixed " + std::to_string(sealMask) + ")" : "";
    return "client wants " + text(a, sdp::viewportWidth, "?") + "x" + text(a, sdp::viewportHeight, "?") + "@" +
           text(a, sdp::maxFPS, "?") + ", " + bitrate + " kbps, codec " + codec + ", encryption " +
           text(a, sdp::encryption, "0") + launchFixed + ", Korvel features " + text(a, sdp::features, "0");
}

}  // namespace tolvane
