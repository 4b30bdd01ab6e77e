// The key path end to end: the client's key codes go into the injector and
// what each Linux backend delivers comes out — keysyms and modifier state at a
// window of a private X server, evdev key events at the uinput keyboard (where
// /dev/uinput is writable), and the evdev events the uinput backend writes.
#include "HostCore/Streaming/InputInjector.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/linux/LinuxInputEvents.h"
#include "Platform/linux/x11/X11InputEvents.h"
#include "Platform/linux/testing/X11TestWindow.h"
#include "Platform/sim/SimDisplays.h"
#include "common/testing/XServer.h"

namespace tolvane {
namespace input_injector_linux_test {

using platform::EvdevEvent;

// These bits state the modifiers as the laptop has them, so kSuper means its Windows key even in
// the cases where that key becomes Control.
constexpr std::uint64_t kShift = 0x20000, kControl = 0x40000, kSuper = 0x100000;

// One call of InputInjector::key(). Without `expected` the client says nothing about its
// modifiers, which is different from 0, a report that none is held.
struct Step {
    std::uint8_t clientKey;
    bool down;
    std::optional<std::uint64_t> expected;
};
// Every press and release of a key.
std::vector<Step> tap(std::uint8_t key, std::optional<std::uint64_t> expected = std::nullopt) {
    return {{key, true, expected}, {key, false, std::nullopt}};
}

// A key sequence with what it must become at both backends. `x11` lists presses alone, and a
// modifier's own press shows no modifier, since X reports the state from before the event: Control
// followed by C reads "Control_L", "c +Control".
struct Case {
    const char* name;
    bool windowsKeyIsControl;
    std::vector<Step> in;
    // Key presses as an X client reads them: keysym and the modifiers held.
    std::vector<std::string> x11;
    // Key events the uinput keyboard writes: (evdev code, 1 down / 0 up).
    std::vector<std::pair<std::uint16_t, std::int32_t>> evdev;
};

// Shared by the uinput and X server tests. Each case ends with every key up, because a test runs
// them all through one injector and a key left down would carry over into the next case.
std::vector<Case> cases() {
    auto join = [](std::initializer_list<std::vector<Step>> parts) {
        std::vector<Step> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // In the second case C comes with Control expected but without a Control event, so the
    // injector presses left Control first. C's release then lets that Control go before C itself,
    // hence KEY_LEFTCTRL 0 ahead of KEY_C 0. In the first case Control had its own press and stays
    // down until its own release.
    return {
        {"left Control + C by default",
         false,
         {{0xA2, true, kControl}, {0x43, true, kControl}, {0x43, false, kControl}, {0xA2, false, std::nullopt}},
         {"Control_L", "c +Control"},
         {{KEY_LEFTCTRL, 1}, {KEY_C, 1}, {KEY_C, 0}, {KEY_LEFTCTRL, 0}}},
        {"C with Control in the modifier byte alone",
         false,
         tap(0x43, kControl),
         {"Control_L", "c +Control"},
         {{KEY_LEFTCTRL, 1}, {KEY_C, 1}, {KEY_LEFTCTRL, 0}, {KEY_C, 0}}},
        {"the Windows key is Super",
         false,
         {{0x5B, true, kSuper}, {0x45, true, kSuper}, {0x45, false, kSuper}, {0x5B, false, std::nullopt}},
         {"Super_L", "e +Mod4"},
         {{KEY_LEFTMETA, 1}, {KEY_E, 1}, {KEY_E, 0}, {KEY_LEFTMETA, 0}}},
        {"Shift + A",
         false,
         {{0xA0, true, kShift}, {0x41, true, kShift}, {0x41, false, kShift}, {0xA0, false, std::nullopt}},
         {"Shift_L", "A +Shift"},
         {{KEY_LEFTSHIFT, 1}, {KEY_A, 1}, {KEY_A, 0}, {KEY_LEFTSHIFT, 0}}},
        {"Windows key as Control: Windows + C",
         true,
         {{0x5B, true, kSuper}, {0x43, true, kSuper}, {0x43, false, kSuper}, {0x5B, false, std::nullopt}},
         {"Control_L", "c +Control"},
         {{KEY_LEFTCTRL, 1}, {KEY_C, 1}, {KEY_C, 0}, {KEY_LEFTCTRL, 0}}},
        {"Windows key as Control: Control + L is Super + L",
         true,
         {{0xA2, true, kControl}, {0x4C, true, kControl}, {0x4C, false, kControl}, {0xA2, false, std::nullopt}},
         {"Super_L", "l +Mod4"},
         {{KEY_LEFTMETA, 1}, {KEY_L, 1}, {KEY_L, 0}, {KEY_LEFTMETA, 0}}},
        {"print screen, scroll lock, pause, application key",
         false,
         join({tap(0x2C), tap(0x91), tap(0x13), tap(0x5D)}),
         {"Print", "Scroll_Lock", "Pause", "Menu"},
         {{KEY_SYSRQ, 1},
          {KEY_SYSRQ, 0},
          {KEY_SCROLLLOCK, 1},
          {KEY_SCROLLLOCK, 0},
          {KEY_PAUSE, 1},
          {KEY_PAUSE, 0},
          {KEY_COMPOSE, 1},
          {KEY_COMPOSE, 0}}},
        {"keypad 7 and 0, browser back",
         false,
         join({tap(0x67), tap(0x60), tap(0xA6)}),
         {"KP_7", "KP_0", "XF86Back"},
         {{KEY_KP7, 1}, {KEY_KP7, 0}, {KEY_KP0, 1}, {KEY_KP0, 0}, {KEY_BACK, 1}, {KEY_BACK, 0}}},
        {"volume up, keypad multiply, F13, Return",
         false,
         join({tap(0xAF), tap(0x6A), tap(0x7C), tap(0x0D)}),
         {"XF86AudioRaiseVolume", "KP_Multiply", "F13", "Return"},
         {{KEY_VOLUMEUP, 1},
          {KEY_VOLUMEUP, 0},
          {KEY_KPASTERISK, 1},
          {KEY_KPASTERISK, 0},
          {KEY_F13, 1},
          {KEY_F13, 0},
          {KEY_ENTER, 1},
          {KEY_ENTER, 0}}},
    };
}

void inject(InputInjector& injector, const Case& c) {
    injector.windowsKeyIsControl = c.windowsKeyIsControl;
    for (const auto& s : c.in) injector.key(s.clientKey, s.down, s.expected);
    // Waits for the queued keys, so that the caller can read the results and the next case can
    // change the setting without affecting keys of this one.
    injector.flush();
}

// InputEvents that hand every event to the uinput backend's translator, held
// as the backend holds it, and keep the key events it would write.
class TranslatedEvents final : public platform::InputHolder {
public:
    // The translator, the holder and displayBounds() all use this one rectangle, so they agree
    // about the screen.
    static constexpr platform::Rect screen{0, 0, 1920, 1080};

    TranslatedEvents()
        : InputHolder(std::make_unique<platform::UinputTranslator>(screen), platform::UinputTranslator::holding(screen)) {}
    // The holder passes the event to the translator, and take() then collects what would be
    // written. The cast relies on the constructor having given the holder a UinputTranslator.
    common::Status post(const platform::SyntheticEvent& event) override {
        // An event that means nothing here writes nothing.
        InputHolder::post(event).ignore();
        for (const auto& e : static_cast<platform::UinputTranslator&>(protocol()).take().keyboard) {
            if (e.type == EV_KEY) keys.emplace_back(e.code, e.value);
        }
        return {};
    }
    platform::Rect displayBounds(std::uint32_t) const override { return screen; }

    // Filled on the injector's sequence, so the test reads or clears it only when inject() has
    // flushed or nothing has been queued yet.
    std::vector<std::pair<std::uint16_t, std::int32_t>> keys;
};

// The manual clock never advances here, so key repeat cannot add events. `events` comes before the
// injector, which refers to it until its destructor has waited for posted work.
TEST(InputInjectorUinput, ClientKeysBecomeTheEvdevKeysTheKeyboardWrites) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    TranslatedEvents events;
    InputInjector injector(1, events, {}, clock, scheduler);
    for (const auto& c : cases()) {
        events.keys.clear();
        inject(injector, c);
        EXPECT_EQ(events.keys, c.evdev) << c.name;
    }
}

// The event device the kernel made for the uinput keyboard, opened for
// reading; -1 when it does not show up within 2 s.
int openKeyboardDevice(const std::string& name) {
    namespace fs = std::filesystem;
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::error_code ec;
        // With an error code, a missing directory gives an empty loop instead of an exception, and
        // the next attempt looks again.
        for (const auto& entry : fs::directory_iterator("/sys/class/input", ec)) {
            const std::string node = entry.path().filename().string();
            if (node.rfind("event", 0) != 0) continue;
            std::string line;
            std::getline(std::ifstream(entry.path() / "device" / "name"), line);
            if (line != name) continue;
            // Non-blocking, so that the caller's read loop ends when no event is waiting.
            const int fd = ::open(("/dev/input/" + node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // The sysfs entry can exist before its node can be opened; a failed open leads on to
            // another attempt.
            if (fd >= 0) return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// The device is opened before any key is injected, because an evdev reader receives only the
// events that arrive after its open. Without write access to /dev/uinput, or without an event node
// to read, the test is skipped rather than failed.
TEST(InputInjectorUinput, TheKernelsKeyboardDeviceDeliversTheEvdevKeys) {
    if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "/dev/uinput is not writable here";
    platform::LinuxInputEvents events;
    ASSERT_TRUE(events.isTrusted());
    const int fd = openKeyboardDevice("Korvel keyboard");
    if (fd < 0) GTEST_SKIP() << "the uinput keyboard has no event device to read (no devtmpfs node)";
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    InputInjector injector(1, events, {}, clock, scheduler);
    for (const auto& c : cases()) {
        inject(injector, c);
        std::vector<std::pair<std::uint16_t, std::int32_t>> got;
        // Allows up to 200 waits of 10 ms, about 2 s for a case, and ends as soon as enough events
        // are in. If some never come, the shorter list fails the comparison below.
        for (int waited = 0; got.size() < c.evdev.size() && waited < 200; ++waited) {
            input_event ev{};
            while (::read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
                // Value 2 is the kernel's own autorepeat, which depends on real time and is not
                // part of the expected list.
                if (ev.type == EV_KEY && ev.value != 2) got.emplace_back(ev.code, ev.value);
            }
            if (got.size() < c.evdev.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(got, c.evdev) << c.name;
    }
    ::close(fd);
}

class InputInjectorX11 : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the body can use the
    // pointers without checking them. The window and the backend connect to the same private
    // server, one to read what the other sends.
    void SetUp() override {
        std::string why;
        server_ = common::testing::XServer::start(common::testing::XServer::Options{}, &why);
        if (!server_) GTEST_SKIP() << why;
        displays_ = std::make_shared<platform::SimDisplays>(platform::SimDisplays::Empty{});
        window_ = std::make_unique<platform::testing::X11TestWindow>(server_->displayName());
        ASSERT_TRUE(window_->ok());
        events_ = std::make_unique<platform::X11InputEvents>(server_->displayName(), displays_, scheduler_);
        injector_ = std::make_unique<InputInjector>(1, *events_, InputInjector::Observer{}, clock_, scheduler_);
    }

    common::ManualClock clock_;
    common::ManualScheduler scheduler_{clock_};
    // The members are destroyed in reverse order: first the injector, then the backend it posts
    // to, and the server only after its clients.
    std::unique_ptr<common::testing::XServer> server_;
    std::shared_ptr<platform::SimDisplays> displays_;
    std::unique_ptr<platform::testing::X11TestWindow> window_;
    std::unique_ptr<platform::X11InputEvents> events_;
    std::unique_ptr<InputInjector> injector_;
};

TEST_F(InputInjectorX11, ClientKeysArriveAsTheirKeysymsWithTheirModifiers) {
    for (const auto& c : cases()) {
        inject(*injector_, c);
        std::vector<std::string> got;
        for (std::size_t i = 0; i < c.x11.size(); ++i) got.push_back(window_->nextKey());
        EXPECT_EQ(got, c.x11) << c.name;
    }
    // Text sent as text, characters no key of the layout makes among them.
    injector_->type("h\xC3\xA9\xE2\x82\xAC!");
    injector_->flush();
    EXPECT_EQ(window_->typed(5), U"h\u00e9\u20ac?!");
}

}  // namespace input_injector_linux_test
}  // namespace tolvane
