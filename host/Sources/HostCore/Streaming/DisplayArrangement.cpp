/*
 * Places a virtual display at the origin with the other displays in a row to its right, and later
 * puts those others back. makeMain writes their old and new positions to an optional record file
 * before it changes anything, and restore works from the origins kept in memory and then removes
 * that file. If a run ends without restoring, restoreLeftover in a later run reads the record and
 * moves back only the displays still sitting where the record says they were put. The record
 * therefore has to hold exactly the coordinates that were requested.
 */
#include "HostCore/Streaming/DisplayArrangement.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/Files.h"
#include "common/Log.h"

namespace tolvane {

namespace {

constexpr const char* kDisplayArrangementCategory = "display";

// A coordinate as a whole number that fits the record.
std::int32_t whole(double v) {
    // NaN and infinity become 0, because converting them to an integer is undefined.
    if (!std::isfinite(v)) return 0;
    const double t = std::trunc(v);
    // Clamping comes before the cast, which is undefined for out-of-range values: 3e9 gives
    // 2147483647, while -1.7 simply truncates to -1.
    if (t <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (t >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(t);
}

std::vector<std::pair<std::uint32_t, platform::Point>> currentOrigins(const platform::DisplayConfiguration& displays) {
    std::vector<std::pair<std::uint32_t, platform::Point>> out;
    for (auto id : displays.onlineDisplays(platform::DisplayConfiguration::maxDisplays)) {
        const auto b = displays.bounds(id);
        out.emplace_back(id, platform::Point{b.x, b.y});
    }
    return out;
}

}  // namespace

std::string DisplayArrangement::encode(const std::vector<Saved>& saved) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& s : saved) {
        nlohmann::ordered_json o;
        o["display"] = s.display;
        o["x"] = s.x;
        o["y"] = s.y;
        o["movedX"] = s.movedX;
        o["movedY"] = s.movedY;
        array.push_back(std::move(o));
    }
    return array.dump();
}

// Decoding is all or nothing: one bad entry rejects the whole record. An empty array is valid and
// gives an empty list, not nullopt.
std::optional<std::vector<DisplayArrangement::Saved>> DisplayArrangement::decode(common::ByteView json) {
    // The final false turns off parse exceptions, so malformed text comes back as a discarded
    // value.
    const auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    const auto i32 = [](const nlohmann::json& o, const char* key) -> std::optional<std::int32_t> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_number_integer()) return std::nullopt;
        const auto v = it->get<std::int64_t>();
        // Large unsigned values are tested separately because they wrap when read as int64:
        // 18446744073709551615 would become -1 and pass the range check below.
        if (it->is_number_unsigned() &&
            it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    };
    std::vector<Saved> out;
    for (const auto& o : parsed) {
        if (!o.is_object()) return std::nullopt;
        auto display = o.find("display");
        if (display == o.end() || !display->is_number_integer()) return std::nullopt;
        if (display->is_number_unsigned()
                ? display->get<std::uint64_t>() > 0xFFFFFFFFull
                : (display->get<std::int64_t>() < 0 || display->get<std::int64_t>() > 0xFFFFFFFFll))
            return std::nullopt;
        const auto x = i32(o, "x"), y = i32(o, "y"), movedX = i32(o, "movedX"), movedY = i32(o, "movedY");
        if (!x || !y || !movedX || !movedY) return std::nullopt;
        out.push_back({static_cast<std::uint32_t>(display->get<std::uint64_t>()), *x, *y, *movedX, *movedY});
    }
    return out;
}

std::shared_ptr<DisplayArrangement> DisplayArrangement::makeMain(
    std::shared_ptr<platform::DisplayConfiguration> displays, std::uint32_t virtualDisplay, RecordFile recordFile) {
    std::vector<std::pair<std::uint32_t, platform::Point>> origins;
    // The virtual display is left out of the saved origins, so restore and the record never
    // reposition it.
    for (const auto& [id, origin] : currentOrigins(*displays)) {
        if (id != virtualDisplay) origins.emplace_back(id, origin);
    }

    std::vector<Saved> saved;
    // Each display starts where the previous one ends. With a virtual width of 1920 and others
    // 2560 and 1440 wide, movedX is 1920, then 4480, and movedY is 0.
    double x = displays->bounds(virtualDisplay).width;
    for (const auto& [id, origin] : origins) {
        saved.push_back({id, whole(origin.x), whole(origin.y), whole(x), 0});
        x += displays->bounds(id).width;
    }

    // The record must be written before configure, or a run that stops in between would leave
    // moved displays with nothing to restore them from.
    if (recordFile) common::writeFileAtomically(*recordFile, common::view(encode(saved)));

    platform::DisplayConfiguration::Change change;
    change.origins.emplace_back(virtualDisplay, platform::Point{0, 0});
    // Uses the rounded values from the record, not the running sum, because toRestore later looks
    // for an exact match.
    for (const auto& s : saved)
        change.origins.emplace_back(s.display, platform::Point{double(s.movedX), double(s.movedY)});
    // A refusal is logged by the display backend; the arrangement is put
    // back all the same, for whatever part of it the system did apply.
    if (displays->configure(change).ok()) {
        Log::info(kDisplayArrangementCategory,
                  "virtual display " + std::to_string(virtualDisplay) + " is now the main display");
    }
    return std::make_shared<DisplayArrangement>(std::move(displays), std::move(origins), std::move(recordFile));
}

void DisplayArrangement::restore() {
    platform::DisplayConfiguration::Change change;
    for (const auto& [id, origin] : origins_) {
        // Rounded the same way as the record, so both ways of restoring ask for the same position.
        change.origins.emplace_back(id, platform::Point{double(whole(origin.x)), double(whole(origin.y))});
    }
    const bool restored = displays_->configure(change).ok();  // a refusal is logged by the backend
    if (recordFile_) {
        // The error_code overload keeps a missing file from throwing.
        std::error_code ec;
        std::filesystem::remove(*recordFile_, ec);
    }
    if (restored) Log::info(kDisplayArrangementCategory, "restored the previous display arrangement");
}

// Keeps entries whose display is online and exactly at its moved position. If display 7 was moved
// to (1920, 0) and is now at (0, 0), someone or something has rearranged it since, so its entry is
// dropped.
std::vector<DisplayArrangement::Saved> DisplayArrangement::toRestore(
    const std::vector<Saved>& saved, const std::vector<std::pair<std::uint32_t, platform::Point>>& current) {
    std::vector<Saved> out;
    for (const auto& s : saved) {
        for (const auto& [id, origin] : current) {
            if (id == s.display && origin == platform::Point{double(s.movedX), double(s.movedY)}) {
                out.push_back(s);
                break;
            }
        }
    }
    return out;
}

void DisplayArrangement::restoreLeftover(platform::DisplayConfiguration& displays, const RecordFile& file) {
    if (!file) return;
    // Deletes the record on every return below, including when it can't be read or decoded, so a
    // leftover record is tried only once.
    struct RemoveAtEnd {
        std::filesystem::path path;
        ~RemoveAtEnd() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } remover{*file};

    const auto bytes = common::readFile(*file, 1 << 20);
    if (!bytes) return;
    const auto saved = decode(*bytes);
    if (!saved) return;

    const auto put = toRestore(*saved, currentOrigins(displays));
    // Also reached when the record itself holds no entries.
    if (put.empty()) {
        Log::info(kDisplayArrangementCategory, "an earlier run left a layout record, but the monitors have moved since; leaving them");
        return;
    }
    platform::DisplayConfiguration::Change change;
    for (const auto& s : put) change.origins.emplace_back(s.display, platform::Point{double(s.x), double(s.y)});
    if (displays.configure(change).ok()) {  // a refusal is logged by the backend
        Log::info(kDisplayArrangementCategory,
                  "put back " + std::to_string(put.size()) + " monitor(s) an earlier run left moved");
    }
}

}  // namespace tolvane
