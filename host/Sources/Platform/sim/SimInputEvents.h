#pragma once
// In-memory InputEvents: records every posted event with all its fields, moves
// its pointer the way posted pointer events do, and can be told to fail.

#include <map>
#include <mutex>
#include <vector>

#include "Platform/InputEvents.h"

namespace tolvane::platform {

class SimInputEvents final : public InputEvents {
public:
    // One display (id 1) of 1920 by 1080 points at the origin; the pointer
    // at its centre.
    SimInputEvents();

    bool isTrusted() const override;
    common::Status post(const SyntheticEvent& event) override;
    std::optional<Point> pointerLocation() const override;
    Rect displayBounds(std::uint32_t displayID) const override;
    Seconds doubleClickInterval() const override;
    Seconds keyRepeatDelay() const override;
    Seconds keyRepeatInterval() const override;

    // What was posted, in order.
    std::vector<SyntheticEvent> events() const;
    // describe() of each posted event.
    std::vector<std::string> transcript() const;
    void clear();

    // Scripting.
    void setTrusted(bool trusted);
    void setPointer(std::optional<Point> location);
    // Unknown displays have empty bounds.
    void setDisplayBounds(std::uint32_t displayID, Rect bounds);
    void setDoubleClickInterval(Seconds s);
    void setKeyRepeat(Seconds delay, Seconds interval);
    // The next `count` posts fail (nothing is recorded for them).
    void failNextPosts(int count);

private:
    mutable std::mutex mutex_;
    std::vector<SyntheticEvent> events_;
    bool trusted_ = true;
    std::optional<Point> pointer_;
    std::map<std::uint32_t, Rect> displays_;
    Seconds doubleClick_{0.5};
    Seconds repeatDelay_{0.5};
    Seconds repeatInterval_{0.05};
    int failures_ = 0;
};

}  // namespace tolvane::platform
