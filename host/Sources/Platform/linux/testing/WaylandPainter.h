#pragma once
// A small Wayland client for tests: one full-screen window whose picture is
// four coloured quadrants (top left, top right, bottom left, bottom right),
// drawn into shared memory, each picture into a buffer the compositor has
// released (never one it may still be reading). paint() draws new colours;
// the compositor shows them before it returns. Where the compositor offers presentation time
// (wp_presentation), a picture can be followed to the moment it was shown.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct wl_display;
struct wl_surface;

namespace tolvane::platform::testing {

// How a painter's window presents itself: full screen (the default) or
// placed by the compositor, with its app id and title.
struct PainterShape {
    bool fullscreen = true;
    std::string appId;
    std::string title = "painter";
};

// What the compositor said of one picture it was asked about: shown (the
// moment it turned to light, on the compositor's presentation clock), or
// discarded (replaced by a later picture before it was drawn, or never
// drawn).
struct PainterShown {
    bool presented = false;
    std::int64_t ns = 0;          // presented: on the clock presentationClock() names
    std::uint32_t refreshNs = 0;  // presented: the output's refresh interval; 0 where unknown
};

class WaylandPainter {
public:
    // 0xRRGGBB each.
    using Colours = std::array<std::uint32_t, 4>;
    using Shown = PainterShown;
    using ShownHandler = std::function<void(const Shown&)>;
    // The time of the compositor's frame that first drew a picture (its
    // frame callback): whole milliseconds on the compositor's clock, of
    // which only the low 32 bits are sent (CLOCK_MONOTONIC's with sway and
    // Mutter).
    using DrawnHandler = std::function<void(std::uint32_t ms)>;

    // Connects to `display` (a socket name or path) and shows a full-screen
    // window; nothing when it cannot (the reason in `why`).
    // `beforeShow` runs on the connection before the window exists (for a
    // client that must listen from the start).
    using Shape = PainterShape;
    static std::unique_ptr<WaylandPainter> open(const std::string& display, const Colours& colours, std::string& why,
                                                const std::function<void(::wl_display*)>& beforeShow = {},
                                                const Shape& shape = {});
    ~WaylandPainter();

    bool paint(const Colours& colours);
    // Rows [top, bottom) in one colour (0xRRGGBB), only they damaged.
    bool paintRows(int top, int bottom, std::uint32_t colour);
    // A rectangle in one colour, only it damaged.
    bool paintRect(int x, int y, int width, int height, std::uint32_t colour);
    // As above, and `onShown` hears what became of the picture, `onDrawn`
    // when the compositor drew it, on a later call on this painter (any that
    // talks to the compositor: a paint, or readEvents()); `onShown` never
    // where presentationClock() is nothing.
    bool paintRect(int x, int y, int width, int height, std::uint32_t colour, ShownHandler onShown,
                   DrawnHandler onDrawn = {});
    // The clock (a clockid_t) the compositor's presentation times are on;
    // nothing where it doesn't offer presentation time.
    std::optional<int> presentationClock() const;
    // When the last picture was committed (just before the request went).
    std::chrono::steady_clock::time_point committed() const;
    // Reads what the compositor sent meanwhile (a round trip).
    bool readEvents();
    // From now on each picture waits for the compositor to have drawn the
    // one before (its frame callback, 100 ms at most), as a program that
    // animates does: a compositor slower than the painting then takes one
    // picture a frame rather than every one painted meanwhile.
    void paceByFrames();
    int width() const;
    int height() const;
    // The window's connection and surface, for a client that listens on it.
    ::wl_display* connection() const;
    ::wl_surface* surface() const;

    struct Impl;

private:
    WaylandPainter() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform::testing
