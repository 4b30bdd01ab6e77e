/*
 * Runs VirtualDisplay against a simulated display registry, from the modes and physical sizes it
 * computes to creation, failure, mode choice and termination. create() takes the registry twice:
 * first as the place where the display is made, then as the DisplayConfiguration it queries and
 * listens to. Tests that script an answer pass a ForwardedDisplays subclass second and the plain
 * sim first, so both speak of the same display ids. Each sim is declared before the displays made
 * on it, which are therefore destroyed first.
 */
#include "HostCore/Media/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/sim/SimDisplays.h"
#include "common/Log.h"

namespace tolvane {
namespace {

using Modes = std::vector<platform::VirtualDisplayModeSpec>;
// The first wait is the backstop for a display that is not online yet. A millisecond keeps these
// tests short; the late-online test raises it to an hour.
constexpr VirtualDisplayWaits kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(0)};

TEST(VirtualDisplay, ModeListsAndPhysicalSize) {
    // The requested mode comes first, then the fixed 60 Hz sizes smaller than it. So 1920x1080 is
    // not listed twice here, and a 640x480 request gets no further sizes.
    EXPECT_EQ(VirtualDisplay::settings(1920, 1080, 60, false).modes,
              (Modes{{1920, 1080, 60}, {1024, 768, 60}, {800, 600, 60}, {640, 480, 60}}));
    const auto hidpi = VirtualDisplay::settings(2880, 1800, 120, true);
    EXPECT_TRUE(hidpi.hiDPI);
    // Retina adds the half size, 1440x900, at the requested 120 Hz, while the fixed sizes stay at
    // 60 Hz.
    EXPECT_EQ(
        hidpi.modes,
        (Modes{
            {2880, 1800, 120}, {1440, 900, 120}, {1920, 1080, 60}, {1024, 768, 60}, {800, 600, 60}, {640, 480, 60}}));
    EXPECT_EQ(VirtualDisplay::settings(640, 480, 60, false).modes, (Modes{{640, 480, 60}}));

    const auto d = VirtualDisplay::descriptor(1920, 1080, false, "Korvel", 77);
    // The size follows from 110 pixels per inch: 1920 / 110 * 25.4 = 443.3 mm. Retina doubles the
    // density to 220, so 2880 pixels give 332.5 mm.
    EXPECT_NEAR(d.widthMillimeters, 443.3, 0.05);
    EXPECT_NEAR(d.heightMillimeters, 249.4, 0.05);
    EXPECT_EQ(d.vendorID, 0xEEEEu);
    EXPECT_EQ(d.productID, 0x5D1Du);
    const auto r = VirtualDisplay::descriptor(2880, 1800, true, "Korvel", 77);
    EXPECT_NEAR(r.widthMillimeters, 332.5, 0.05);
    EXPECT_NEAR(r.heightMillimeters, 207.8, 0.05);
}

TEST(VirtualDisplay, CreatedOnlineInItsRetinaModeAndRemovedWithTheObject) {
    platform::SimDisplays displays;
    Log::Capture log;
    auto display =
        VirtualDisplay::create(displays, displays, 2880, 1800, 120, true, "Korvel", 10, common::systemClock(), kQuick)
            .value();
    const auto id = display->displayID();
    EXPECT_EQ(display->pixelWidth(), 2880);
    EXPECT_EQ(display->pixelHeight(), 1800);
    EXPECT_EQ(display->refreshRate(), 120);
    // Pixels come first, then points: 2880x1800 pixels shown as 1440x900 points is the 2x mode,
    // and it must be in effect, not just listed.
    EXPECT_EQ(displays.currentMode(id), (platform::DisplayMode{2880, 1800, 1440, 900, 120}));
    EXPECT_TRUE(log.contains("info [display] virtual display " + std::to_string(id) +
                             " online: 2880x1800 px, 1440x900 pt @ 120.0 Hz"));
    EXPECT_EQ(displays.descriptors().back().name, "Korvel");
    const auto serial = displays.descriptors().back().serialNum;
    // Serials differ between creations, so only the range is checked: not zero, and at most 24
    // bits.
    EXPECT_GE(serial, 1u);
    EXPECT_LE(serial, 0xFFFFFFu);
    display.reset();
    EXPECT_FALSE(displays.isActive(id));
}

TEST(VirtualDisplay, Failures) {
    platform::SimDisplays displays;
    // Arms one fault, then creates. Each fault must be used up by its own create() call, since the
    // next case expects a different error from the same sim. The 0.05 limit lets the display that
    // stays offline time out quickly.
    const auto failure = [&](auto script) {
        script();
        return VirtualDisplay::create(displays, displays, 1920, 1080, 60, false, "Korvel", 0.05, common::systemClock(),
                                      kQuick)
            .status();
    };
    EXPECT_EQ(failure([&] { displays.failNextCreate(); }), common::Status::unavailable("create"));
    EXPECT_EQ(failure([&] { displays.failNextSettings(); }), common::Status::failed("apply"));
    EXPECT_EQ(failure([&] { displays.keepNextOffline(); }), common::Status::timedOut("neverOnline"));
    // Display 1 belongs to the sim itself. A creation that fails after its display was made must
    // take that display away again.
    EXPECT_EQ(displays.onlineDisplays(), std::vector<std::uint32_t>{1});  // nothing left behind
    EXPECT_EQ(displays.entries().size(), 1u);
}

// The sim registry as it is; a test replaces what it scripts.
class ForwardedDisplays : public platform::DisplayConfiguration {
public:
    // Keeps a reference only, so the sim must outlive the wrapper.
    explicit ForwardedDisplays(platform::SimDisplays& inner) : inner_(inner) {}

    std::vector<std::uint32_t> onlineDisplays(std::size_t max) const override { return inner_.onlineDisplays(max); }
    std::vector<std::uint32_t> activeDisplays(std::size_t max) const override { return inner_.activeDisplays(max); }
    std::uint32_t mirrorsDisplay(std::uint32_t d) const override { return inner_.mirrorsDisplay(d); }
    std::uint32_t mainDisplay() const override { return inner_.mainDisplay(); }
    bool isActive(std::uint32_t d) const override { return inner_.isActive(d); }
    platform::Rect bounds(std::uint32_t d) const override { return inner_.bounds(d); }
    std::optional<platform::DisplayMode> currentMode(std::uint32_t d) const override { return inner_.currentMode(d); }
    std::vector<platform::DisplayMode> modes(std::uint32_t d) const override { return inner_.modes(d); }
    std::pair<int, int> pixelSize(std::uint32_t d) const override { return inner_.pixelSize(d); }
    std::optional<std::string> name(std::uint32_t d) const override { return inner_.name(d); }
    common::Status configure(const Change& change) override { return inner_.configure(change); }
    std::uint64_t addReconfigurationCallback(Callback c) override { return inner_.addReconfigurationCallback(c); }
    void removeReconfigurationCallback(std::uint64_t t) override { inner_.removeReconfigurationCallback(t); }

protected:
    platform::SimDisplays& inner_;
};

// The sim registry, with the mode list of every display replaced by a
// scripted one; records the configurations asked for.
class ScriptedModes final : public ForwardedDisplays {
public:
    explicit ScriptedModes(platform::SimDisplays& inner, std::vector<platform::DisplayMode> modes)
        : ForwardedDisplays(inner), modes_(std::move(modes)) {}
    std::vector<Change> changes;

    std::vector<platform::DisplayMode> modes(std::uint32_t) const override { return modes_; }
    // Reports success without switching the sim, so a test can check what was requested but not
    // its effect.
    common::Status configure(const Change& change) override {
        changes.push_back(change);
        return {};
    }

private:
    std::vector<platform::DisplayMode> modes_;
};

// The sim registry, whose displays look offline until `online` is set; the
// change is announced to the reconfiguration callbacks by announce().
class LateOnline final : public ForwardedDisplays {
public:
    using ForwardedDisplays::ForwardedDisplays;
    std::atomic<bool> online{false};
    // Follows the size of callbacks_ as an atomic, so that a thread can block on it without
    // holding mutex_.
    std::atomic<int> listeners{0};

    void announce() {
        std::vector<Callback> callbacks;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and called after its release: mutex_ is not recursive, so a
            // callback that adds or removes a listener would otherwise deadlock.
            for (const auto& [token, c] : callbacks_) callbacks.push_back(c);
        }
        for (const auto& c : callbacks) c(0, 0);
    }

    std::optional<platform::DisplayMode> currentMode(std::uint32_t d) const override {
        // The one query held back until `online` is set; the others answer from the sim at once.
        if (!online) return std::nullopt;
        return inner_.currentMode(d);
    }
    std::uint64_t addReconfigurationCallback(Callback c) override {
        std::lock_guard lock(mutex_);
        callbacks_[++next_] = std::move(c);
        listeners = int(callbacks_.size());
        // Wakes a thread blocked in listeners.wait(0). Removal needs no such call, because that
        // wait is for the count to leave zero.
        listeners.notify_all();
        return next_;
    }
    void removeReconfigurationCallback(std::uint64_t t) override {
        std::lock_guard lock(mutex_);
        callbacks_.erase(t);
        listeners = int(callbacks_.size());
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, Callback> callbacks_;
    std::uint64_t next_ = 0;
};

TEST(VirtualDisplay, ADisplayThatComesOnlineLaterIsFoundWhenTheChangeIsAnnounced) {
    platform::SimDisplays displays;
    LateOnline late(displays);
    std::thread platformThread([&] {
        // Once create() listens, the display comes online and says so.
        late.listeners.wait(0);
        // Set before the announcement, so that a check prompted by the callback already finds a
        // mode. In the reverse order create() could miss it and sit out the hour.
        late.online = true;
        late.announce();
    });
    // The backstop is far beyond the test's time: only the announcement can
    // end the wait.
    const VirtualDisplayWaits announcedOnly{std::chrono::hours(1), std::chrono::milliseconds(0)};
    auto display = VirtualDisplay::create(displays, late, 1280, 720, 60, false, "Korvel", 3600, common::systemClock(),
                                          announcedOnly)
                       .value();
    // The thread uses `late` by reference and must be joined before either is destroyed.
    platformThread.join();
    EXPECT_TRUE(late.currentMode(display->displayID()));
    EXPECT_EQ(late.listeners.load(), 0);  // create() stopped listening
}

TEST(VirtualDisplay, RetinaModeChoice) {
    using Mode = platform::DisplayMode;
    // An empty `chosen` means that no mode fits: create() still succeeds, but asks for no mode
    // change and logs a warning.
    struct Case {
        const char* name;
        std::vector<Mode> modes;
        std::optional<Mode> chosen;
    };
    // A fitting mode has 2880 pixels across shown as 1440 points. In the first case a mode with
    // the right rate but 2880 points and a fitting one at 60 Hz both come before the expected one,
    // so neither the rate alone nor the list order would select it.
    const Case cases[] = {
        {"at the requested rate",
         {{2880, 1800, 2880, 1800, 120}, {2880, 1800, 1440, 900, 60}, {2880, 1800, 1440, 900, 120}},
         Mode{2880, 1800, 1440, 900, 120}},
        {"only at other rates: the first",
         {{2880, 1800, 1440, 900, 60}, {2880, 1800, 1440, 900, 30}},
         Mode{2880, 1800, 1440, 900, 60}},
        {"rate truncated", {{2880, 1800, 1440, 900, 120.4}}, Mode{2880, 1800, 1440, 900, 120.4}},
        {"none", {{2880, 1800, 2880, 1800, 120}, {1440, 900, 1440, 900, 120}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SimDisplays displays;
        ScriptedModes scripted(displays, c.modes);
        Log::Capture log;
        auto display = VirtualDisplay::create(displays, scripted, 2880, 1800, 120, true, "Korvel", 10,
                                              common::systemClock(), kQuick)
                           .value();
        if (c.chosen) {
            ASSERT_EQ(scripted.changes.size(), 1u);
            EXPECT_EQ(scripted.changes[0].modes,
                      (std::vector<std::pair<std::uint32_t, Mode>>{{display->displayID(), *c.chosen}}));
        } else {
            EXPECT_TRUE(scripted.changes.empty());
            EXPECT_TRUE(log.contains("WARN [display] no Retina mode found for 2880 px"));
        }
    }
}

TEST(VirtualDisplay, EachCreationHasItsOwnSerialAndTerminationIsLogged) {
    platform::SimDisplays displays;
    auto a =
        VirtualDisplay::create(displays, displays, 1280, 720, 60, false, "Korvel", 10, common::systemClock(), kQuick)
            .value();
    auto b =
        VirtualDisplay::create(displays, displays, 1280, 720, 60, false, "Korvel", 10, common::systemClock(), kQuick)
            .value();
    const auto descriptors = displays.descriptors();
    ASSERT_EQ(descriptors.size(), 2u);
    EXPECT_NE(descriptors[0].serialNum, descriptors[1].serialNum);
    EXPECT_EQ(descriptors[0].vendorID, descriptors[1].vendorID);
    EXPECT_EQ(descriptors[0].productID, descriptors[1].productID);
    EXPECT_NE(a->displayID(), b->displayID());

    // Capturing starts after both creations, so the log holds only what follows them.
    Log::Capture log;
    // `a` still owns its display here, so the warning comes from the system's removal and not from
    // the object's destruction.
    displays.terminate(a->displayID());
    EXPECT_TRUE(log.contains("WARN [display] virtual display terminated by the system"));
}

}  // namespace
}  // namespace tolvane
