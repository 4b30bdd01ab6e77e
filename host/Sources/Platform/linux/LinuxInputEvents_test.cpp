/*
 * Checks the translation to evdev events, the making and closing of the devices as the front
 * session changes, and the reading of the screen size. The translation tests put a bare
 * UinputTranslator under a real holder and compare the batches it hands over, so they need no
 * device. The session tests steer the `inFront` answer through an atomic flag; with a path that
 * doesn't exist, the reason in the status from post() shows whether opening was tried. The tests
 * that need a writable /dev/uinput or a private logind are skipped where there is none.
 */
#include "Platform/linux/LinuxInputEvents.h"

#include <linux/input.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "Platform/linux/testing/PrivateLogind.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using E = EvdevEvent;
const E kSyn{EV_SYN, SYN_REPORT, 0};

// An event for a client key code (Windows virtual-key number).
SyntheticEvent keyEvent(EventType type, std::uint8_t clientKey, std::uint64_t flags = 0) {
    SyntheticEvent e;
    e.type = type;
    // A client key the Keymap lacks leaves the event's key at its default, which gives an event
    // without a key.
    if (const auto* entry = Keymap::find(clientKey)) e.key = entry->key;
    e.flags = flags;
    return e;
}

// The translator under a holder as the uinput backend keeps it.
class Translation {
public:
    explicit Translation(Rect screen)
        : translator_(new UinputTranslator(screen)),
          holder_(std::unique_ptr<InputProtocol>(translator_), UinputTranslator::holding(screen)) {}
    UinputTranslator::Output translate(const SyntheticEvent& event) {
        // Nothing to write is all an event that means nothing here costs.
        holder_.post(event).ignore();
        // Nothing but take() empties the translator's buffer, so what post() caused is still there
        // to collect.
        return translator_->take();
    }
    Point pointer() const { return *holder_.pointerLocation(); }

private:
    // Declared before holder_, so it is set before the holder takes ownership of the same pointer.
    // It must not be deleted here or used after the holder is gone.
    UinputTranslator* translator_;  // the holder's
    InputHolder holder_;
};

TEST(UinputTranslator, KeysModifiersAndMediaKeys) {
    Translation t(Rect{0, 0, 1920, 1080});
    EXPECT_EQ(t.translate(keyEvent(EventType::keyDown, 0x41)).keyboard, (std::vector<E>{{EV_KEY, KEY_A, 1}, kSyn}));
    EXPECT_EQ(t.translate(keyEvent(EventType::keyUp, 0x41)).keyboard, (std::vector<E>{{EV_KEY, KEY_A, 0}, kSyn}));

    // Super held on both sides; the flags then lose the kind: both sides go up.
    t.translate(keyEvent(EventType::flagsChanged, 0x5B, EventFlags::command));
    // The left side is already held, so only the right one is new in this batch.
    EXPECT_EQ(t.translate(keyEvent(EventType::flagsChanged, 0x5C, EventFlags::command)).keyboard,
              (std::vector<E>{{EV_KEY, KEY_RIGHTMETA, 1}, kSyn}));
    // The event names the left key alone, but without the command flag neither side can still be
    // down. Both releases share one report.
    EXPECT_EQ(t.translate(keyEvent(EventType::flagsChanged, 0x5B, 0)).keyboard,
              (std::vector<E>{{EV_KEY, KEY_LEFTMETA, 0}, {EV_KEY, KEY_RIGHTMETA, 0}, kSyn}));

    // Repeats are the desktop's business; text alone cannot be typed.
    auto repeat = keyEvent(EventType::keyDown, 0x41);
    // A was released above, so it is the repeat mark and not a held key that keeps this event from
    // being written.
    repeat.autorepeat = true;
    EXPECT_TRUE(t.translate(repeat).keyboard.empty());
    auto text = keyEvent(EventType::keyDown, 0x41);
    text.text = u"hello";
    // The event still carries the key A; textOnly sends it to typeText() instead of press(), so
    // the batch holds the flag and no key.
    text.textOnly = true;
    auto out = t.translate(text);
    EXPECT_TRUE(out.droppedText);
    EXPECT_TRUE(out.keyboard.empty());

    EXPECT_EQ(t.translate(keyEvent(EventType::keyDown, 0xAD)).keyboard, (std::vector<E>{{EV_KEY, KEY_MUTE, 1}, kSyn}));
    EXPECT_EQ(t.translate(keyEvent(EventType::keyUp, 0xAD)).keyboard, (std::vector<E>{{EV_KEY, KEY_MUTE, 0}, kSyn}));
    // An event without a key writes nothing.
    EXPECT_TRUE(t.translate(keyEvent(EventType::keyDown, 0x00)).keyboard.empty());
}

TEST(UinputTranslator, PointerButtonsAndWheels) {
    // The screen starts at x 100, so that axis values and screen coordinates differ.
    Translation t(Rect{100, 0, 800, 600});
    SyntheticEvent move;
    move.location = Point{2000, -5};
    // 2000 - 100 is 1900, clamped to 799, the last column; -5 is clamped to 0. The holder then
    // keeps 100 + 799, which is 899.
    EXPECT_EQ(t.translate(move).pointer, (std::vector<E>{{EV_ABS, ABS_X, 799}, {EV_ABS, ABS_Y, 0}, kSyn}));
    EXPECT_EQ(t.pointer(), (Point{899, 0}));

    SyntheticEvent side;
    side.type = EventType::otherMouseDown;
    side.location = Point{150, 20};
    side.buttonNumber = 3;
    // The move comes before the button in the same batch, so the press lands at the new place.
    EXPECT_EQ(t.translate(side).pointer,
              (std::vector<E>{{EV_ABS, ABS_X, 50}, {EV_ABS, ABS_Y, 20}, {EV_KEY, BTN_SIDE, 1}, kSyn}));

    // 40 pixels make one notch; smaller steps add up.
    SyntheticEvent scroll;
    scroll.type = EventType::scrollWheel;
    scroll.wheel1 = 40;
    scroll.wheel2 = 20;
    // 20 pixels are only half a notch: the horizontal axis sends -60 fine units and no REL_HWHEEL,
    // and keeps -60 for the next scroll.
    EXPECT_EQ(t.translate(scroll).pointer,
              (std::vector<E>{
                  {EV_REL, REL_WHEEL_HI_RES, 120}, {EV_REL, REL_WHEEL, 1}, {EV_REL, REL_HWHEEL_HI_RES, -60}, kSyn}));
    // The horizontal remainder reaches -60 - 60 = -120 and yields its first notch. The vertical
    // one was used up, so it gives one notch as before.
    EXPECT_EQ(t.translate(scroll).pointer, (std::vector<E>{{EV_REL, REL_WHEEL_HI_RES, 120},
                                                           {EV_REL, REL_WHEEL, 1},
                                                           {EV_REL, REL_HWHEEL_HI_RES, -60},
                                                           {EV_REL, REL_HWHEEL, -1},
                                                           kSyn}));
}

TEST(LinuxInputEvents, WithoutUinputDropsEverythingAndSaysSoOnce) {
    // The capture starts before the object under test, so lines logged by its constructor are
    // counted too.
    Log::Capture log;
    LinuxInputEvents events("/nonexistent/uinput");
    EXPECT_FALSE(events.isTrusted());
    for (auto type : {EventType::keyDown, EventType::keyUp}) {
        const auto dropped = events.post(keyEvent(type, 0x41));
        EXPECT_EQ(dropped.code(), common::StatusCode::unavailable);
        EXPECT_EQ(dropped.message().rfind("keyboard and mouse from the laptop are dropped: ", 0), 0u) << dropped.text();
    }
    // One line for construction and both posts together: each post returns the reason, but only
    // the first drop is logged.
    EXPECT_EQ(log.count("[input]"), 1u);
    EXPECT_EQ(
        log.count("WARN [input] keyboard and mouse from the laptop are dropped: /nonexistent/uinput is not writable"),
        1u);
}

// The devices are made only while this session is in front of the seat:
// with another in front nothing is opened (the drop says why), and once this
// one is back the device is opened again (here: tried, and found missing).
TEST(LinuxInputEvents, OpensTheDevicesOnlyForTheSessionInFront) {
    Log::Capture log;
    std::atomic<bool> front{false};
    // The lambda refers to `front`, which is declared earlier and so outlives `events`.
    LinuxInputEvents events("/nonexistent/uinput", [&] { return front.load(); });
    const auto reason = [&] { return events.post(keyEvent(EventType::keyDown, 0x41)).message(); };
    EXPECT_EQ(reason(), "keyboard and mouse from the laptop are dropped: another session is in front of the seat");
    front = true;
    // Changing the flag does nothing by itself; this call asks for the answer again and acts on
    // it.
    events.seatChanged();
    // The system's error text shows that the open was really tried this time.
    EXPECT_EQ(reason(),
              "keyboard and mouse from the laptop are dropped: /nonexistent/uinput is not writable "
              "(No such file or directory)");
    front = false;
    events.seatChanged();
    EXPECT_EQ(reason(), "keyboard and mouse from the laptop are dropped: another session is in front of the seat");
    // Three changes of reason, three warnings: away, device missing, away again.
    EXPECT_EQ(log.count("WARN [input] keyboard and mouse from the laptop are dropped: "), 3u);
}

// Against the kernel's uinput: the two descriptors go when another session
// comes in front and come back with this one.
TEST(LinuxInputEvents, ClosesTheDevicesWhenAnotherSessionIsInFront) {
    if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "/dev/uinput is not writable here";
    // Counts this process's descriptors on /dev/uinput by resolving the links in /proc/self/fd.
    const auto open = [] {
        int count = 0;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec) == "/dev/uinput") ++count;
        }
        return count;
    };
    // The count is compared with this starting value, so descriptors the process already had don't
    // matter.
    const int before = open();
    std::atomic<bool> front{true};
    LinuxInputEvents events("/dev/uinput", [&] { return front.load(); });
    ASSERT_TRUE(events.post(keyEvent(EventType::keyDown, 0x41)).ok());
    // The devices are real, so without this release the desktop would see A held and repeat it.
    EXPECT_TRUE(events.post(keyEvent(EventType::keyUp, 0x41)).ok());
    // One descriptor for the keyboard and one for the pointer.
    EXPECT_EQ(open(), before + 2);
    front = false;
    events.seatChanged();
    EXPECT_EQ(open(), before);
    EXPECT_FALSE(events.post(keyEvent(EventType::keyDown, 0x41)).ok());
    front = true;
    events.seatChanged();
    EXPECT_EQ(open(), before + 2);
    EXPECT_TRUE(events.post(keyEvent(EventType::keyUp, 0x41)).ok());
}

// logind's changes reach the devices through the watch on "input.seat"; the
// backend dropped while it follows a change waits for that change, and
// follows none after.
TEST(LinuxInputEvents, FollowsLogindAndEndsWhileAChangeIsFollowed) {
    using namespace std::chrono_literals;
    // The body returns an empty string on success and otherwise what went wrong; no value at all
    // means that it could not run here.
    const auto failure = testing::underPrivateLogind([]() -> std::string {
        // A session's file, written as logind writes it.
        auto change = [n = 0]() mutable {
            // Each call writes a file with a new number, so each is a change of its own.
            testing::writeLogindFile("/run/systemd/sessions/" + std::to_string(++n), "ACTIVE=1\n");
        };
        std::atomic<bool> front{false};
        std::atomic<bool> hold{false};
        std::atomic<int> asked{0};
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto events = std::make_unique<LinuxInputEvents>(
            "/nonexistent/uinput",
            [&] {
                ++asked;
                // The exchange lets one call alone take the blocking path. A second set_value() on
                // the same promise would throw.
                if (hold.exchange(false)) {
                    entered.set_value();
                    released.wait();
                }
                return front.load();
            },
            true);
        const auto reason = [&] { return events->post(keyEvent(EventType::keyDown, 0x41)).message(); };
        if (reason().find("another session is in front") == std::string::npos) return "away at first: " + reason();
        front = true;
        change();
        // The change arrives on another thread, so the new reason is polled for, 500 times 10 ms
        // or about 5 seconds at most.
        for (int i = 0; i < 500 && reason().find("not writable") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        if (reason().find("not writable") == std::string::npos) return "logind's change not followed: " + reason();

        // Set before the change, so that the callback it brings is the one that stops inside the
        // `inFront` answer.
        hold = true;
        change();
        if (entered.get_future().wait_for(5s) != std::future_status::ready) return "the second change not followed";
        std::atomic<bool> dropped{false};
        // The destructor is expected to block until the callback returns, so it runs on its own
        // thread while this one holds the release.
        std::thread dropping([&] {
            events.reset();
            dropped = true;
        });
        std::this_thread::sleep_for(100ms);
        // Read before the release: true here means the destructor did not wait for the running
        // callback.
        const bool early = dropped.load();
        release.set_value();
        dropping.join();
        if (early) return "dropped while a change was followed";
        // The object is gone by now, so one more change must leave this count as it is.
        const int before = asked.load();
        change();
        std::this_thread::sleep_for(100ms);
        if (asked.load() != before) return "a change followed after the drop";
        return {};
    });
    if (!failure) GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(*failure, "");
}

TEST(LinuxInputEvents, ScreenSizeComesFromTheFirstConnectedOutput) {
    common::testing::TempDir dir;
    auto connector = [&](const std::string& name, const std::string& status, const std::string& modes) {
        std::filesystem::create_directories(dir.path() / name);
        std::ofstream(dir.path() / name / "status") << status << "\n";
        std::ofstream(dir.path() / name / "modes") << modes;
    };
    // With no connectors at all, the default size is the answer.
    EXPECT_EQ(LinuxInputEvents::screenBounds(dir.path().string()), (Rect{0, 0, 1920, 1080}));
    connector("card0-DP-1", "disconnected", "");
    // The disconnected output sorts first and is passed over; of this one's two modes the first
    // line wins.
    connector("card0-HDMI-A-1", "connected", "2560x1440\n1920x1080\n");
    EXPECT_EQ(LinuxInputEvents::screenBounds(dir.path().string()), (Rect{0, 0, 2560, 1440}));
}

}  // namespace
}  // namespace tolvane::platform
