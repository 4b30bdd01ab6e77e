#pragma once
// A small Wayland client for tests: one full-screen window whose picture is
// four coloured quadrants (top left, top right, bottom left, bottom right),
// drawn into shared memory. paint() draws new colours; the compositor shows
// them before it returns.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvane::platform::testing {

class WaylandPainter {
public:
    // 0xRRGGBB each.
    using Colours = std::array<std::uint32_t, 4>;

    // Connects to `display` (a socket name or path) and shows a full-screen
    // window; nothing when it cannot (the reason in `why`).
    static std::unique_ptr<WaylandPainter> open(const std::string& display, const Colours& colours, std::string& why);
    ~WaylandPainter();

    bool paint(const Colours& colours);
    int width() const;
    int height() const;

    struct Impl;

private:
    WaylandPainter() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform::testing
