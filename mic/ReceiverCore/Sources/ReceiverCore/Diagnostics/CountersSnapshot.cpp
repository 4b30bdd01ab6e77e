/*
 * Converts a snapshot to JSON and back, with two tables of names and member pointers driving both
 * directions. Writing and reading therefore agree on the numeric keys without a separate list for
 * each. The state text and the map of reasons are handled by hand next to the tables. Encoding
 * throws on a gauge that JSON cannot hold, while decoding reports bad input by returning nothing.
 */
#include "ReceiverCore/Diagnostics/CountersSnapshot.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace vxl {

namespace {

using Json = nlohmann::json;
using U64Field = std::uint64_t CountersSnapshot::*;
using DoubleField = double CountersSnapshot::*;

// A new count must be entered here, or it is neither written nor required when reading. Renaming a
// key makes JSON written earlier unreadable, since every listed key is needed.
const std::pair<const char*, U64Field> u64Fields[] = {
    {"datagramsReceived", &CountersSnapshot::datagramsReceived},
    {"packetsAuthenticated", &CountersSnapshot::packetsAuthenticated},
    {"audioFramesReceived", &CountersSnapshot::audioFramesReceived},
    {"mutedFramesReceived", &CountersSnapshot::mutedFramesReceived},
    {"heartbeatsReceived", &CountersSnapshot::heartbeatsReceived},
    {"heartbeatsSent", &CountersSnapshot::heartbeatsSent},
    {"goodbyesReceived", &CountersSnapshot::goodbyesReceived},
    {"hellosReceived", &CountersSnapshot::hellosReceived},
    {"hellosRateLimited", &CountersSnapshot::hellosRateLimited},
    {"welcomesSent", &CountersSnapshot::welcomesSent},
    {"busySent", &CountersSnapshot::busySent},
    {"errorsSent", &CountersSnapshot::errorsSent},
    {"sessionsStarted", &CountersSnapshot::sessionsStarted},
    {"sessionsConfirmed", &CountersSnapshot::sessionsConfirmed},
    {"sessionsTimedOut", &CountersSnapshot::sessionsTimedOut},
    {"sessionsReplaced", &CountersSnapshot::sessionsReplaced},
    {"authenticatingExpired", &CountersSnapshot::authenticatingExpired},
    {"droppedNoSession", &CountersSnapshot::droppedNoSession},
    {"replays", &CountersSnapshot::replays},
    {"lostFrames", &CountersSnapshot::lostFrames},
    {"lateFrames", &CountersSnapshot::lateFrames},
    {"overflowDroppedFrames", &CountersSnapshot::overflowDroppedFrames},
    {"ringOverrunSamples", &CountersSnapshot::ringOverrunSamples},
    {"framesRendered", &CountersSnapshot::framesRendered},
    {"underruns", &CountersSnapshot::underruns},
    {"zeroFillFrames", &CountersSnapshot::zeroFillFrames},
    {"driftSlips", &CountersSnapshot::driftSlips},
    {"nonsilentPumpTicks", &CountersSnapshot::nonsilentPumpTicks},
};

// Kept apart from the counts because gauges may be negative or fractional and need the finite
// check.
const std::pair<const char*, DoubleField> doubleFields[] = {
    {"driftPpm", &CountersSnapshot::driftPpm},
    {"bufferMs", &CountersSnapshot::bufferMs},
    {"receiveLevelRms", &CountersSnapshot::receiveLevelRms},
};

// The parser marks non-negative whole numbers as unsigned, so -1 and 5.0 are both refused, as is a
// whole number too large for 64 bits.
bool isCount(const Json& v) { return v.is_number_unsigned(); }

}  // namespace

common::Bytes CountersSnapshot::jsonData() const {
    Json j = Json::object();  // keys kept sorted
    j["sessionState"] = sessionState;
    for (const auto& [name, field] : u64Fields) j[name] = this->*field;
    for (const auto& [name, field] : doubleFields) {
        const double v = this->*field;
        // The library would write NaN or infinity as null, which fromJSON() then refuses; throwing
        // reports the problem at the source and names the gauge.
        if (!std::isfinite(v)) throw std::domain_error(std::string("counters snapshot: ") + name + " is not a number");
        j[name] = v;
    }
    // Created as an object explicitly, so that an empty map is written as {} and not as null.
    Json reasons = Json::object();
    for (const auto& [reason, count] : rejectedByReason) reasons[reason] = count;
    j["rejectedByReason"] = std::move(reasons);
    return common::toBytes(j.dump(2));
}

std::optional<CountersSnapshot> CountersSnapshot::fromJSON(common::ByteView json) {
    // The last argument turns parse exceptions off; malformed text gives a discarded value, tested
    // on the next line.
    const Json j = Json::parse(json.begin(), json.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    CountersSnapshot s;
    auto state = j.find("sessionState");
    // Only the type is checked: any string is accepted, including one that names no known state.
    if (state == j.end() || !state->is_string()) return std::nullopt;
    s.sessionState = state->get<std::string>();
    for (const auto& [name, field] : u64Fields) {
        auto it = j.find(name);
        if (it == j.end() || !isCount(*it)) return std::nullopt;
        s.*field = it->get<std::uint64_t>();
    }
    for (const auto& [name, field] : doubleFields) {
        auto it = j.find(name);
        // Whole numbers are accepted as well, so a gauge written as 42 reads as 42.0.
        if (it == j.end() || !it->is_number()) return std::nullopt;
        s.*field = it->get<double>();
    }
    auto reasons = j.find("rejectedByReason");
    if (reasons == j.end() || !reasons->is_object()) return std::nullopt;
    for (const auto& [reason, count] : reasons->items()) {
        if (!isCount(count)) return std::nullopt;
        s.rejectedByReason[reason] = count.get<std::uint64_t>();
    }
    // Keys that were not looked up are ignored, so additional ones do not make decoding fail.
    return s;
}

}  // namespace vxl
