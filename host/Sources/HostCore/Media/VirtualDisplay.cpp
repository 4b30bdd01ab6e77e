/*
 * Creates a software display and returns it once the system lists it with a mode. create()
 * describes the display, applies its mode list, then sleeps on reconfiguration announcements until
 * the mode appears or the deadline passes. For a HiDPI display it then picks the mode with half
 * the width in points, lets things settle, and records the mode actually in force, which may
 * differ from the one asked for. The returned object owns the platform's display, so an early
 * return on failure lets it go.
 */
#include "HostCore/Media/VirtualDisplay.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/Crypto.h"
#include "common/Log.h"
#include "common/Strings.h"

namespace tolvane {

namespace {

constexpr const char* kVirtualDisplayCategory = "display";

// Picks the mode of `pixelWidth` pixels that is half as wide in points, at
// `hz` when there is one.
void selectRetinaMode(platform::DisplayConfiguration& displays, std::uint32_t id, int pixelWidth, int hz) {
    const auto modes = displays.modes(id);
    if (modes.empty()) return;
    std::vector<platform::DisplayMode> candidates;
    for (const auto& m : modes) {
        if (m.pixelWidth == pixelWidth && m.width == pixelWidth / 2) candidates.push_back(m);
    }
    if (candidates.empty()) {
        Log::warn(kVirtualDisplayCategory, "no Retina mode found for " + std::to_string(pixelWidth) + " px");
        return;
    }
    platform::DisplayMode chosen = candidates.front();
    for (const auto& m : candidates) {
        if (static_cast<int>(m.refreshRate) == hz) {
            chosen = m;
            break;
        }
    }
    platform::DisplayConfiguration::Change change;
    change.modes.emplace_back(id, chosen);
    displays.configure(change).ignore();  // the display keeps its mode; the backend logs why
}

}  // namespace

// The physical size follows from an assumed density, 220 pixels per inch for HiDPI and 110
// otherwise: 2560 pixels come to about 296 mm or 591 mm.
platform::VirtualDisplayDescriptor VirtualDisplay::descriptor(int width, int height, bool hiDPI,
                                                              const std::string& name, std::uint32_t serialNum) {
    const double ppi = hiDPI ? 220 : 110;
    platform::VirtualDisplayDescriptor d;
    d.name = name;
    d.maxPixelsWide = width;
    d.maxPixelsHigh = height;
    d.widthMillimeters = width / ppi * 25.4;
    d.heightMillimeters = height / ppi * 25.4;
    d.vendorID = 0xEEEE;
    d.productID = 0x5D1D;
    d.serialNum = serialNum;
    return d;
}

// The requested mode comes first, then its half-size twin for HiDPI, then common sizes at 60 Hz
// that are smaller in both directions. A 1280x720 display gets 800x600 and 640x480, but not
// 1024x768, which is taller.
platform::VirtualDisplaySettings VirtualDisplay::settings(int width, int height, int hz, bool hiDPI) {
    platform::VirtualDisplaySettings s;
    s.hiDPI = hiDPI;
    s.modes.push_back({width, height, double(hz)});
    if (hiDPI) s.modes.push_back({width / 2, height / 2, double(hz)});
    const std::pair<int, int> fallbacks[] = {{1920, 1080}, {1024, 768}, {800, 600}, {640, 480}};
    for (const auto& [w, h] : fallbacks) {
        if (width > w && height > h) s.modes.push_back({w, h, 60});
    }
    return s;
}

common::StatusOr<std::shared_ptr<VirtualDisplay>> VirtualDisplay::create(
    platform::VirtualDisplays& platform, platform::DisplayConfiguration& displays, int width, int height, int hz,
    bool hiDPI, const std::string& name, double timeout, const common::Clock& clock, VirtualDisplayWaits waits) {
    std::uint8_t random[4];
    common::crypto::secureRandom(random);
    // Maps the random number to 1 through 0xFFFFFF, so the serial is never 0.
    const std::uint32_t serial = 1 + (common::loadLE32(random) % 0xFFFFFF);
    auto display = platform.create(descriptor(width, height, hiDPI, name, serial), [] {
        Log::warn(kVirtualDisplayCategory, "virtual display terminated by the system");
    });
    if (!display) return common::Status::unavailable("create");
    // The backend logs why it refused.
    if (!display->apply(settings(width, height, hz, hiDPI)).ok()) return common::Status::failed("apply");

    const std::uint32_t id = display->displayID();
    const auto deadline =
        clock.now() + std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(timeout));
    // The display configuration announces when the display comes online.
    struct Changes {
        std::mutex mutex;
        std::condition_variable cv;
        bool seen = false;
    };
    // Shared with the callback, so an announcement still running while create() returns finds its
    // mutex and condition variable alive.
    auto changes = std::make_shared<Changes>();
    // Registered before the first look at the mode, so a display that comes online in between is
    // still announced to the loop.
    const auto token = displays.addReconfigurationCallback([changes](std::uint32_t, std::uint32_t) {
        {
            std::lock_guard lock(changes->mutex);
            changes->seen = true;
        }
        changes->cv.notify_all();
    });
    // Removes the callback on every way out, including the timeout.
    struct Unlisten {
        platform::DisplayConfiguration& displays;
        std::uint64_t token;
        ~Unlisten() { displays.removeReconfigurationCallback(token); }
    } unlisten{displays, token};
    for (;;) {
        {
            std::lock_guard lock(changes->mutex);
            // Cleared before the mode is checked. Clearing it afterwards could wipe out an
            // announcement that came between check and wait, and the loop would sleep until the
            // next poll.
            changes->seen = false;
        }
        if (displays.currentMode(id)) break;
        const auto now = clock.now();
        // Tested after the mode, so even a timeout of 0 gets one look.
        if (now > deadline) return common::Status::timedOut("neverOnline");
        std::unique_lock lock(changes->mutex);
        // The extra millisecond carries the wait past the deadline, which the strict comparison
        // above needs: with 300 ms left and a poll of 1000 ms it waits at most 301 ms.
        changes->cv.wait_for(lock,
                             std::min<common::Duration>(deadline - now, waits.poll) + std::chrono::milliseconds(1),
                             [&] { return changes->seen; });
    }
    if (hiDPI) selectRetinaMode(displays, id, width, hz);
    // Comes after the mode switch and before the mode is read back, so the values below describe
    // the settled display.
    std::this_thread::sleep_for(waits.settle);

    const auto mode = displays.currentMode(id);
    // If the display reports no mode at this point, the requested values stand in, and the log
    // shows 0x0 points.
    const int pw = mode ? mode->pixelWidth : width;
    const int ph = mode ? mode->pixelHeight : height;
    const double rate = mode ? mode->refreshRate : double(hz);
    Log::info(kVirtualDisplayCategory, "virtual display " + std::to_string(id) + " online: " + std::to_string(pw) +
                                           "x" + std::to_string(ph) + " px, " + std::to_string(mode ? mode->width : 0) +
                                           "x" + std::to_string(mode ? mode->height : 0) + " pt @ " +
                                           common::shortestDecimal(rate) + " Hz");
    return std::make_shared<VirtualDisplay>(std::move(display), id, pw, ph, rate);
}

}  // namespace tolvane
