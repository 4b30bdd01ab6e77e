#pragma once
// A PipeWire video source for tests: a node of its own on the given daemon
// that sends a picture of four coloured quadrants (BGRx, in shared memory)
// about thirty times a second, driving itself. Its node id is what a
// stand-in portal hands out. With `damage`, each buffer carries the rows
// that changed since the buffer before (SPA_META_VideoDamage), as a
// compositor's screen cast does.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvane::platform::testing {

class PipeWirePainter {
public:
    // Top left, top right, bottom left, bottom right (0xRRGGBB).
    using Colours = std::array<std::uint32_t, 4>;

    // Nothing (and `why`) when the daemon at `socket` does not take the node
    // within a few seconds. The node takes no more than `mostBuffers`
    // buffers, as a compositor may offer few.
    static std::unique_ptr<PipeWirePainter> start(const std::string& socket, int width, int height,
                                                  const Colours& colours, std::string& why, bool damage = false,
                                                  int mostBuffers = 8);
    ~PipeWirePainter();

    std::uint32_t nodeId() const;
    // Frames a consumer has taken so far.
    std::uint64_t framesSent() const;
    // Rows [top, bottom) in one colour (0xRRGGBB) from the next buffer on.
    void paintRows(int top, int bottom, std::uint32_t colour);
    // The same, as if the buffer that carried the change (and its damage)
    // were lost on the way: the next buffer's sequence number skips one and
    // its damage does not name the rows.
    void paintRowsInALostBuffer(int top, int bottom, std::uint32_t colour);
    // Every `n`th buffer from now on (0: none) goes out marked corrupted, as
    // a compositor marks a picture it failed to make, with its damage.
    void corruptEvery(int n);

    struct Impl;

private:
    PipeWirePainter();
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform::testing
