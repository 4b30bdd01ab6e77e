#pragma once
// Making the session's virtual display the main display: it moves to the
// global origin and the other displays line up to its right, top edges at
// y = 0. The arrangement remembers where each other display stood and puts
// them back; while displays are moved a record file says where they were, so
// that the next start of the engine can put them back after a crash. Only
// origins change, never modes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/DisplayConfiguration.h"
#include "common/Bytes.h"

namespace tolvane {

class DisplayArrangement {
public:
    // One moved display in the record file.
    struct Saved {
        std::uint32_t display = 0;
        std::int32_t x = 0;  // origin before the move
        std::int32_t y = 0;
        std::int32_t movedX = 0;  // origin the host gave it
        std::int32_t movedY = 0;
        bool operator==(const Saved&) const = default;
    };

    // An engine's record file ("display-layout.json" in its own folder);
    // none means no record.
    using RecordFile = std::optional<std::filesystem::path>;

    // Moves the virtual display to the origin and the others to its right,
    // recording where they stood in `recordFile`.
    static std::shared_ptr<DisplayArrangement> makeMain(std::shared_ptr<platform::DisplayConfiguration> displays,
                                                        std::uint32_t virtualDisplay, RecordFile recordFile);
    // Puts the other displays back and removes the record file.
    void restore();
    // Puts back what a record left in `recordFile` by an earlier run
    // describes, as far as it still matches, and removes the record.
    static void restoreLeftover(platform::DisplayConfiguration& displays, const RecordFile& recordFile);
    // The records whose display is online and still where the host put it.
    static std::vector<Saved> toRestore(const std::vector<Saved>& saved,
                                        const std::vector<std::pair<std::uint32_t, platform::Point>>& current);

    // The record file's JSON: a compact array of objects with the keys
    // "display", "x", "y", "movedX", "movedY".
    static std::string encode(const std::vector<Saved>& saved);
    static std::optional<std::vector<Saved>> decode(common::ByteView json);

    // Every other online display with its origin before the move.
    const std::vector<std::pair<std::uint32_t, platform::Point>>& origins() const { return origins_; }

    DisplayArrangement(std::shared_ptr<platform::DisplayConfiguration> displays,
                       std::vector<std::pair<std::uint32_t, platform::Point>> origins, RecordFile recordFile = {})
        : displays_(std::move(displays)), origins_(std::move(origins)), recordFile_(std::move(recordFile)) {}

private:
    std::shared_ptr<platform::DisplayConfiguration> displays_;
    std::vector<std::pair<std::uint32_t, platform::Point>> origins_;
    RecordFile recordFile_;
};

}  // namespace tolvane
