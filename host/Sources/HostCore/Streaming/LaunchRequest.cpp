/*
 * Turns the query items of a launch or resume request into typed values, or into a refusal at the
 * first check that fails. The reader takes address, key, seal mask and mode in that order, and
 * small pure helpers parse the single items. Items read after the mode cannot cause a refusal: an
 * unknown choice there just leaves the default.
 */
#include "HostCore/Streaming/LaunchRequest.h"

#include <vector>

#include "HostCore/Core/X509.h"
#include "common/IPAddress.h"
#include "common/Strings.h"

namespace tolvane {

namespace {

std::optional<std::string> item(const HTTPRequest& request, const char* name) {
    const auto it = request.query.find(name);
    if (it == request.query.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::variant<LaunchRequest, LaunchRequest::Refusal> LaunchRequest::read(const HTTPRequest& request) {
    LaunchRequest launch;
    launch.path = request.path;

    // A missing address and one with no IPv4 form both end up empty here, so one refusal covers
    // both.
    const auto clientIP = request.remoteIP ? common::ipv4Text(*request.remoteIP) : std::nullopt;
    if (!clientIP) {
        return Refusal{400, std::string(ipv4OnlyMessage),
                       "refused " + request.path + " from " + request.remoteIP.value_or("an unknown address") + ": " +
                           std::string(ipv4OnlyMessage)};
    }
    launch.clientIP = *clientIP;

    const auto rikey = item(request, "rikey");
    const auto rikeyid = item(request, "rikeyid");
    const auto key = rikey ? common::fromHex(*rikey) : std::nullopt;
    const auto keyID = rikeyid ? decimalInteger(*rikeyid) : std::nullopt;
    // The size is checked on the decoded bytes, so 30 hex digits, which decode to 15 bytes, are
    // refused like a missing key.
    if (!key || key->size() != 16 || !keyID) return Refusal{400, "missing rikey or rikeyid", std::nullopt};
    launch.key = *key;
    // Going through unsigned types keeps the low 32 bits: 4294967298 becomes 2, and -1 stays -1.
    launch.keyID = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*keyID)));

    const auto seal = sealMaskOf(item(request, "tvseal"));
    if (!seal) return Refusal{400, "tvseal must be a number", std::nullopt};
    launch.sealMask = *seal;

    const auto modeText = item(request, "mode");
    launch.mode = modeOf(modeText);
    if (!inRange(launch.mode)) {
        return Refusal{400, "mode must be within 320x240x10 and 8192x8192x240",
                       "refused " + request.path + ": mode " + modeText.value_or("") + " is out of range"};
    }

    launch.localIP = request.localIP;
    if (request.peerCertDER) launch.clientFingerprint = X509::fingerprint(*request.peerCertDER);
    launch.swapControlAndCommand = commandKeyOf(item(request, "tvcmdkey"));
    // Comparing the optional with "0" is false when the item is absent, so the host's sound stays
    // on by default.
    launch.muteHostOutputs = item(request, "localAudioPlayMode") == "0";
    return launch;
}

std::optional<std::int64_t> LaunchRequest::decimalInteger(std::string_view s) {
    return common::parseInteger(s);
}

std::optional<int> LaunchRequest::sealMaskOf(const std::optional<std::string>& text) {
    if (!text) return 0;
    const auto value = decimalInteger(*text);
    if (!value || *value < 0) return std::nullopt;
    // The sign was checked above, so the mask yields 0 to 7: 13 is binary 1101 and gives 5, and 8
    // gives 0.
    return static_cast<int>(*value & 7);
}

LaunchRequest::Mode LaunchRequest::modeOf(const std::optional<std::string>& text) {
    std::vector<std::int64_t> numbers;
    for (const auto& piece : common::split(text.value_or("1920x1080x60"), 'x', false)) {
        // A piece that is no integer is skipped rather than refused, so "1280x720xfastx30" still
        // yields 1280, 720 and 30.
        if (auto n = decimalInteger(piece)) numbers.push_back(*n);
    }
    // Two or four numbers give the default mode, not an error. Three numbers pass through
    // unchecked, even negative ones, so the caller must apply inRange.
    if (numbers.size() != 3) return Mode{};
    return Mode{numbers[0], numbers[1], numbers[2]};
}

bool LaunchRequest::inRange(const Mode& m) {
    return m.width >= 320 && m.width <= 8192 && m.height >= 240 && m.height <= 8192 && m.fps >= 10 && m.fps <= 240;
}

std::optional<bool> LaunchRequest::commandKeyOf(const std::optional<std::string>& tvcmdkey) {
    if (!tvcmdkey) return std::nullopt;
    const std::string lower = common::toLowerAscii(*tvcmdkey);
    if (lower == "ctrl") return true;
    if (lower == "win") return false;
    return std::nullopt;
}

}  // namespace tolvane
