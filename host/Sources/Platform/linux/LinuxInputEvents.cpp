/*
 * Turns the calls of an input holder into evdev events and writes them to two uinput devices, a
 * keyboard and an absolute pointer. The translator's methods only append to a buffer; flush()
 * takes it, with a SYN_REPORT closing each half that has events, and writes it out record by
 * record. The `away` flag decides whether the devices may exist: the constructor and seatChanged()
 * set it inside locked() from the answer about the session in front, and open() refuses while it
 * is set.
 */
#include "Platform/linux/LinuxInputEvents.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unordered_map>

#include "Platform/linux/LoginMonitor.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

void syn(std::vector<EvdevEvent>& out) {
    // A device without events gets no lone report, so a key press writes nothing to the pointer.
    if (!out.empty()) out.push_back({EV_SYN, SYN_REPORT, 0});
}

// 40 pixels are one wheel notch, which is 120 high-resolution units.
void wheel(std::vector<EvdevEvent>& out, std::uint16_t hiRes, std::uint16_t lowRes, std::int32_t pixels,
           std::int32_t& rest) {
    if (pixels == 0) return;
    const std::int32_t units = pixels * 3;
    out.push_back({EV_REL, hiRes, units});
    // The remainder carries over between calls with its sign. Two scrolls of 20 pixels add 60
    // units each: the first leaves 60 and sends no notch, the second reaches 120, sends one and
    // leaves 0. Division truncates toward zero, so -60 waits for -120 in the same way.
    rest += units;
    const std::int32_t notches = rest / 120;
    if (notches != 0) {
        out.push_back({EV_REL, lowRes, notches});
        rest -= notches * 120;
    }
}

}  // namespace

UinputTranslator::UinputTranslator(Rect screen) : screen_(screen) {}

InputHolder::Settings UinputTranslator::holding(Rect screen) {
    return {.dispatch = {.repeatsKeys = false},
            .reaches = "the uinput devices",
            .refuser = "the uinput devices",
            .pointer = Point{screen.x + screen.width / 2, screen.y + screen.height / 2}};
}

UinputTranslator::Output UinputTranslator::take() {
    Output out = std::move(out_);
    // A moved-from bool keeps its value, so this assignment is what clears droppedText. The wheel
    // remainders lie outside Output and survive.
    out_ = {};
    syn(out.keyboard);
    syn(out.pointer);
    return out;
}

bool UinputTranslator::press(std::uint32_t code, bool down) {
    // Value 1 presses and 0 releases; 2, evdev's repeat, is not sent.
    out_.keyboard.push_back({EV_KEY, static_cast<std::uint16_t>(code), down ? 1 : 0});
    return true;
}

bool UinputTranslator::typeText(const std::u16string&) {
    // The text counts as handled; the flag is what flush() turns into a warning.
    out_.droppedText = true;
    return true;
}

// The axes start at 0 wherever the screen lies, so its origin is subtracted here and added back to
// the result. On a screen at 100,0 the point 150.4,20 is sent as 50,20 and returned as 150,20, the
// place the pointer really took.
std::optional<Point> UinputTranslator::moveTo(Point p) {
    // std::clamp needs its upper bound not to be below the lower one; a screen without width pins
    // x to 0.
    const double maxX = std::max(0.0, screen_.width - 1);
    const double maxY = std::max(0.0, screen_.height - 1);
    const auto x = static_cast<std::int32_t>(std::lround(std::clamp(p.x - screen_.x, 0.0, maxX)));
    const auto y = static_cast<std::int32_t>(std::lround(std::clamp(p.y - screen_.y, 0.0, maxY)));
    out_.pointer.push_back({EV_ABS, ABS_X, x});
    out_.pointer.push_back({EV_ABS, ABS_Y, y});
    return Point{screen_.x + x, screen_.y + y};
}

bool UinputTranslator::button(PointerButton button, bool down) {
    out_.pointer.push_back({EV_KEY, evdevButton(button), down ? 1 : 0});
    return true;
}

bool UinputTranslator::scroll(std::int32_t dx, std::int32_t dy) {
    // Only the vertical axis changes sign: dy -40 becomes +120 units, while dx 40 stays +120. Each
    // axis keeps its own remainder.
    wheel(out_.pointer, REL_WHEEL_HI_RES, REL_WHEEL, -dy, verticalRest_);
    wheel(out_.pointer, REL_HWHEEL_HI_RES, REL_HWHEEL, dx, horizontalRest_);
    return true;
}

// ---- Devices ---------------------------------------------------------------

namespace {

// Returns a descriptor the caller owns, or -1 with `error` filled. The device lasts only as long
// as the descriptor stays open.
int createDevice(const std::string& path, const char* name, bool pointer, Rect screen, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + " is not writable (" + std::strerror(errno) + ")";
        return -1;
    }
    bool ok = true;
    auto io = [&](unsigned long request, auto arg) {
        // After one failure the later ioctls are skipped, so they can't overwrite the errno that
        // the message below reports.
        if (ok && ::ioctl(fd, request, arg) < 0) ok = false;
    };
    // Types and codes must be declared before UI_DEV_CREATE; the kernel ignores events whose code
    // the device never declared.
    io(UI_SET_EVBIT, EV_KEY);
    if (pointer) {
        for (int b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA}) io(UI_SET_KEYBIT, b);
        io(UI_SET_EVBIT, EV_ABS);
        io(UI_SET_ABSBIT, ABS_X);
        io(UI_SET_ABSBIT, ABS_Y);
        io(UI_SET_EVBIT, EV_REL);
        for (int r : {REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES}) io(UI_SET_RELBIT, r);
        for (auto [axis, size] : {std::pair{ABS_X, screen.width}, std::pair{ABS_Y, screen.height}}) {
            uinput_abs_setup abs{};
            abs.code = static_cast<std::uint16_t>(axis);
            abs.absinfo.minimum = 0;
            // The maximum is inclusive: 1920 pixels give 0 to 1919, the range moveTo() clamps to.
            // The floor of 1 keeps the range from being empty on a one-pixel screen.
            abs.absinfo.maximum = std::max(1, static_cast<int>(size) - 1);
            io(UI_ABS_SETUP, &abs);
        }
    } else {
        for (const auto& entry : Keymap::entries()) io(UI_SET_KEYBIT, entry.key.evdev);
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1d6b;
    setup.id.product = pointer ? 0x0102 : 0x0101;
    std::snprintf(setup.name, sizeof setup.name, "%s", name);
    io(UI_DEV_SETUP, &setup);
    io(UI_DEV_CREATE, 0);
    if (!ok) {
        error = std::string("could not create a uinput device (") + std::strerror(errno) + ")";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

namespace {

// This process's logind session; none outside any (a system service) or
// without logind.
std::optional<std::string> ownSession() {
    char* session = nullptr;
    // Pid 0 means the calling process. The string is allocated for the caller, so it is copied and
    // then freed.
    if (sd_pid_get_session(0, &session) < 0 || !session) return std::nullopt;
    std::string id = session;
    std::free(session);
    return id;
}

}  // namespace

// The two devices, written what the translator makes of each event.
class LinuxInputEvents::Devices final : public UinputTranslator {
public:
    Devices(std::string uinputPath, Rect screen) : UinputTranslator(screen), path_(std::move(uinputPath)) {}

    common::Status open() override;
    common::Status flush() override;
    void close() override;

    bool away = false;  // another session is in front; no devices are made

private:
    std::string path_;
    int keyboard_ = -1;
    int pointer_ = -1;
    bool loggedText_ = false;
};

common::Status LinuxInputEvents::Devices::open() {
    if (away) return common::Status::unavailable("another session is in front of the seat");
    std::string why;
    keyboard_ = createDevice(path_, "Korvel keyboard", false, screen_, why);
    // The pointer is tried only once the keyboard exists, so testing pointer_ alone covers both
    // failures, with `why` from the one that failed.
    if (keyboard_ >= 0) pointer_ = createDevice(path_, "Korvel pointer", true, screen_, why);
    if (pointer_ < 0) return common::Status::unavailable(why);
    return {};
}

void LinuxInputEvents::Devices::close() {
    for (int* fd : {&keyboard_, &pointer_}) {
        if (*fd < 0) continue;
        ::ioctl(*fd, UI_DEV_DESTROY);
        ::close(*fd);
        *fd = -1;
    }
}

common::Status LinuxInputEvents::Devices::flush() {
    // The buffer is emptied before anything is written, so when a write fails the rest of the
    // batch is lost, not retried. An empty batch succeeds even without devices.
    const auto out = take();
    if (out.droppedText && !loggedText_) {
        loggedText_ = true;
        Log::warn("input", "typing text from the laptop is not supported here; text is dropped");
    }
    // All keyboard events go out before the pointer's; the order of calls is kept only within each
    // device.
    for (auto [fd, events] : {std::pair{keyboard_, &out.keyboard}, std::pair{pointer_, &out.pointer}}) {
        for (const auto& e : *events) {
            input_event ev{};
            ev.type = e.type;
            ev.code = e.code;
            ev.value = e.value;
            if (::write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev))
                return common::Status::fromErrno("couldn't write to the uinput devices");
        }
    }
    return {};
}

LinuxInputEvents::LinuxInputEvents(std::string uinputPath, InFront inFront, bool followLogind)
    : LinuxInputEvents(std::move(uinputPath), std::move(inFront), followLogind, screenBounds()) {}

// The base class receives the Devices object first, so protocol() can already hand it out when
// devices_ is bound.
LinuxInputEvents::LinuxInputEvents(std::string uinputPath, InFront inFront, bool followLogind, Rect screen)
    : InputHolder(std::make_unique<Devices>(std::move(uinputPath), screen), UinputTranslator::holding(screen)),
      screen_(screen),
      inFront_(std::move(inFront)),
      devices_(static_cast<Devices&>(protocol())) {
    bool watch = followLogind;
    if (!inFront_) {
        if (auto session = ownSession()) {
            // A negative result, logind's error, counts as not in front.
            inFront_ = [session = *session] { return sd_session_is_active(session.c_str()) > 0; };
            watch = true;
        } else {
            inFront_ = [] { return true; };
        }
    }
    // The flag is settled before connectNow() and before the watch starts, because open() and
    // seatChanged() both read it.
    const bool away = locked([&] { return devices_.away = !inFront_(); });
    if (away) {
        Log::info("input",
                  "another session is in front of the seat; the laptop's keyboard and mouse wait for this one");
    } else {
        connectNow();
    }
    // logind's changes to sessions and seats, followed on "input.seat".
    if (watch && !(seatWatch_ = LoginMonitor::start("input.seat", [this] { seatChanged(); })))
        Log::warn("input",
                  "couldn't watch logind's sessions; the laptop's keyboard and mouse follow the session in front "
                  "only at each event");
}

LinuxInputEvents::~LinuxInputEvents() {
    // The watch's callback uses inFront_ and devices_, so it is stopped while they still exist.
    seatWatch_.reset();
}

void LinuxInputEvents::seatChanged() {
    const auto away = locked([&]() -> std::optional<bool> {
        const bool front = inFront_();
        // Changes that leave this session's place as it was, such as another user's login in the
        // background, end here without touching the devices.
        if (front == !devices_.away) return std::nullopt;
        devices_.away = !front;
        return devices_.away;
    });
    if (!away) return;
    // Each change is said once, and so is the next drop, for its new reason
    // (another session in front, said at once).
    reopen();
    // Said only if the devices were really made again; coming to the front does not ensure that.
    if (!*away && locked([&] { return opened(); }))
        Log::info("input", "this session is in front of the seat again; the laptop's keyboard and mouse are back");
}

bool LinuxInputEvents::isTrusted() const {
    return locked([&] { return opened() || devices_.away; });
}

Rect LinuxInputEvents::displayBounds(std::uint32_t) const {
    return screen_;
}

Rect LinuxInputEvents::screenBounds(const std::string& drmRoot) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> connectors;
    // A folder that can't be read gives no entries, which leads to the default size at the end.
    for (const auto& entry : fs::directory_iterator(drmRoot, ec)) connectors.push_back(entry.path());
    // Directory order is unspecified; sorting makes "first" the same on each run, card0-DP-1
    // before card0-HDMI-A-1.
    std::sort(connectors.begin(), connectors.end());
    for (const auto& dir : connectors) {
        std::ifstream status(dir / "status");
        std::string word;
        // Entries without a status file fail the read and are passed over too.
        if (!(status >> word) || word != "connected") continue;
        std::ifstream modes(dir / "modes");
        std::string mode;
        // Only the first mode counts. A suffix after the height, as in "1920x1080i", doesn't stop
        // the parse.
        if (!std::getline(modes, mode)) continue;
        unsigned w = 0, h = 0;
        if (std::sscanf(mode.c_str(), "%ux%u", &w, &h) == 2 && w > 0 && h > 0) {
            return Rect{0, 0, static_cast<double>(w), static_cast<double>(h)};
        }
    }
    return Rect{0, 0, 1920, 1080};
}

}  // namespace tolvane::platform
