#include "Platform/linux/LinuxInputEvents.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "common/Log.h"

namespace tolvane::platform {

namespace {

// Mac virtual key code -> evdev key.
const std::unordered_map<std::uint16_t, std::uint16_t>& keyTable() {
    static const std::unordered_map<std::uint16_t, std::uint16_t> t{
        {0, KEY_A},           {1, KEY_S},          {2, KEY_D},          {3, KEY_F},          {4, KEY_H},
        {5, KEY_G},           {6, KEY_Z},          {7, KEY_X},          {8, KEY_C},          {9, KEY_V},
        {10, KEY_102ND},      {11, KEY_B},         {12, KEY_Q},         {13, KEY_W},         {14, KEY_E},
        {15, KEY_R},          {16, KEY_Y},         {17, KEY_T},         {18, KEY_1},         {19, KEY_2},
        {20, KEY_3},          {21, KEY_4},         {22, KEY_6},         {23, KEY_5},         {24, KEY_EQUAL},
        {25, KEY_9},          {26, KEY_7},         {27, KEY_MINUS},     {28, KEY_8},         {29, KEY_0},
        {30, KEY_RIGHTBRACE}, {31, KEY_O},         {32, KEY_U},         {33, KEY_LEFTBRACE}, {34, KEY_I},
        {35, KEY_P},          {36, KEY_ENTER},     {37, KEY_L},         {38, KEY_J},         {39, KEY_APOSTROPHE},
        {40, KEY_K},          {41, KEY_SEMICOLON}, {42, KEY_BACKSLASH}, {43, KEY_COMMA},     {44, KEY_SLASH},
        {45, KEY_N},          {46, KEY_M},         {47, KEY_DOT},       {48, KEY_TAB},       {49, KEY_SPACE},
        {50, KEY_GRAVE},      {51, KEY_BACKSPACE}, {53, KEY_ESC},       {54, KEY_RIGHTMETA}, {55, KEY_LEFTMETA},
        {56, KEY_LEFTSHIFT},  {57, KEY_CAPSLOCK},  {58, KEY_LEFTALT},   {59, KEY_LEFTCTRL},  {60, KEY_RIGHTSHIFT},
        {61, KEY_RIGHTALT},   {62, KEY_RIGHTCTRL}, {64, KEY_F17},       {65, KEY_KPDOT},     {67, KEY_KPASTERISK},
        {69, KEY_KPPLUS},     {71, KEY_NUMLOCK},   {75, KEY_KPSLASH},   {76, KEY_KPENTER},   {78, KEY_KPMINUS},
        {79, KEY_F18},        {80, KEY_F19},       {81, KEY_KPEQUAL},   {82, KEY_KP0},       {83, KEY_KP1},
        {84, KEY_KP2},        {85, KEY_KP3},       {86, KEY_KP4},       {87, KEY_KP5},       {88, KEY_KP6},
        {89, KEY_KP7},        {90, KEY_F20},       {91, KEY_KP8},       {92, KEY_KP9},       {96, KEY_F5},
        {97, KEY_F6},         {98, KEY_F7},        {99, KEY_F3},        {100, KEY_F8},       {101, KEY_F9},
        {103, KEY_F11},       {105, KEY_F13},      {106, KEY_F16},      {107, KEY_F14},      {109, KEY_F10},
        {111, KEY_F12},       {113, KEY_F15},      {114, KEY_INSERT},   {115, KEY_HOME},     {116, KEY_PAGEUP},
        {117, KEY_DELETE},    {118, KEY_F4},       {119, KEY_END},      {120, KEY_F2},       {121, KEY_PAGEDOWN},
        {122, KEY_F1},        {123, KEY_LEFT},     {124, KEY_RIGHT},    {125, KEY_DOWN},     {126, KEY_UP},
    };
    return t;
}

// The flag of a modifier key's kind and the evdev keys of both its sides.
struct ModifierKind {
    std::uint64_t flag;
    std::uint16_t left;
    std::uint16_t right;
};

std::optional<ModifierKind> modifierKind(std::uint16_t macKeyCode) {
    switch (macKeyCode) {
        case 54:
        case 55:
            return ModifierKind{EventFlags::command, KEY_LEFTMETA, KEY_RIGHTMETA};
        case 56:
        case 60:
            return ModifierKind{EventFlags::shift, KEY_LEFTSHIFT, KEY_RIGHTSHIFT};
        case 58:
        case 61:
            return ModifierKind{EventFlags::option, KEY_LEFTALT, KEY_RIGHTALT};
        case 59:
        case 62:
            return ModifierKind{EventFlags::control, KEY_LEFTCTRL, KEY_RIGHTCTRL};
        default:
            return std::nullopt;
    }
}

std::uint16_t buttonCode(std::int64_t buttonNumber) {
    switch (buttonNumber) {
        case 0:
            return BTN_LEFT;
        case 1:
            return BTN_RIGHT;
        case 3:
            return BTN_SIDE;
        case 4:
            return BTN_EXTRA;
        default:
            return BTN_MIDDLE;
    }
}

void syn(std::vector<EvdevEvent>& out) {
    if (!out.empty()) out.push_back({EV_SYN, SYN_REPORT, 0});
}

// 40 pixels are one wheel notch, which is 120 high-resolution units.
void wheel(std::vector<EvdevEvent>& out, std::uint16_t hiRes, std::uint16_t lowRes, std::int32_t pixels,
           std::int32_t& rest) {
    if (pixels == 0) return;
    const std::int32_t units = pixels * 3;
    out.push_back({EV_REL, hiRes, units});
    rest += units;
    const std::int32_t notches = rest / 120;
    if (notches != 0) {
        out.push_back({EV_REL, lowRes, notches});
        rest -= notches * 120;
    }
}

}  // namespace

UinputTranslator::UinputTranslator(Rect screen)
    : screen_(screen), pointer_{screen.x + screen.width / 2, screen.y + screen.height / 2} {}

std::optional<std::uint16_t> UinputTranslator::evdevKey(std::uint16_t macKeyCode) {
    const auto& t = keyTable();
    if (auto it = t.find(macKeyCode); it != t.end()) return it->second;
    return std::nullopt;
}

std::optional<std::uint16_t> UinputTranslator::evdevMediaKey(std::int64_t type) {
    switch (type) {
        case 0:
            return KEY_VOLUMEUP;
        case 1:
            return KEY_VOLUMEDOWN;
        case 7:
            return KEY_MUTE;
        case 16:
            return KEY_PLAYPAUSE;
        case 17:
            return KEY_NEXTSONG;
        case 18:
            return KEY_PREVIOUSSONG;
        default:
            return std::nullopt;
    }
}

void UinputTranslator::key(Output& out, std::uint16_t code, bool down) {
    if (down) {
        held_.insert(code);
    } else {
        held_.erase(code);
    }
    out.keyboard.push_back({EV_KEY, code, down ? 1 : 0});
}

void UinputTranslator::moveTo(Output& out, Point p) {
    const double maxX = std::max(0.0, screen_.width - 1);
    const double maxY = std::max(0.0, screen_.height - 1);
    const auto x = static_cast<std::int32_t>(std::lround(std::clamp(p.x - screen_.x, 0.0, maxX)));
    const auto y = static_cast<std::int32_t>(std::lround(std::clamp(p.y - screen_.y, 0.0, maxY)));
    out.pointer.push_back({EV_ABS, ABS_X, x});
    out.pointer.push_back({EV_ABS, ABS_Y, y});
    pointer_ = Point{screen_.x + x, screen_.y + y};
}

UinputTranslator::Output UinputTranslator::translate(const SyntheticEvent& e) {
    Output out;
    switch (e.type) {
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
        case EventType::rightMouseDragged:
        case EventType::otherMouseDragged:
            moveTo(out, e.location);
            break;
        case EventType::leftMouseDown:
        case EventType::rightMouseDown:
        case EventType::otherMouseDown:
        case EventType::leftMouseUp:
        case EventType::rightMouseUp:
        case EventType::otherMouseUp: {
            const bool down = e.type == EventType::leftMouseDown || e.type == EventType::rightMouseDown ||
                              e.type == EventType::otherMouseDown;
            std::int64_t button = e.buttonNumber;
            if (e.type == EventType::leftMouseDown || e.type == EventType::leftMouseUp) button = 0;
            if (e.type == EventType::rightMouseDown || e.type == EventType::rightMouseUp) button = 1;
            moveTo(out, e.location);
            out.pointer.push_back({EV_KEY, buttonCode(button), down ? 1 : 0});
            break;
        }
        case EventType::scrollWheel:
            wheel(out.pointer, REL_WHEEL_HI_RES, REL_WHEEL, e.wheel1, verticalRest_);
            wheel(out.pointer, REL_HWHEEL_HI_RES, REL_HWHEEL, -e.wheel2, horizontalRest_);
            break;
        case EventType::keyDown:
        case EventType::keyUp:
            if (e.textOnly) {
                out.droppedText = e.type == EventType::keyDown;
            } else if (!e.autorepeat) {
                if (auto code = evdevKey(e.keyCode)) key(out, *code, e.type == EventType::keyDown);
            }
            break;
        case EventType::flagsChanged: {
            auto kind = modifierKind(e.keyCode);
            auto code = evdevKey(e.keyCode);
            if (!kind || !code) break;
            if (e.flags & kind->flag) {
                if (!held_.count(*code)) key(out, *code, true);
            } else {
                // The flags name a kind, not a side: with the kind gone, both
                // sides are up.
                for (auto side : {*code, kind->left, kind->right}) {
                    if (held_.count(side)) key(out, side, false);
                }
            }
            break;
        }
        case EventType::systemDefined:
            if (e.subtype == 8) {
                const bool down = (e.data1 & 0xFF00) == 0xA00;
                if (auto code = evdevMediaKey(e.data1 >> 16)) key(out, *code, down);
            }
            break;
    }
    syn(out.keyboard);
    syn(out.pointer);
    return out;
}

// ---- Devices ---------------------------------------------------------------

namespace {

int createDevice(const std::string& path, const char* name, bool pointer, Rect screen, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + " is not writable (" + std::strerror(errno) + ")";
        return -1;
    }
    bool ok = true;
    auto io = [&](unsigned long request, auto arg) {
        if (ok && ::ioctl(fd, request, arg) < 0) ok = false;
    };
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
            abs.absinfo.maximum = std::max(1, static_cast<int>(size) - 1);
            io(UI_ABS_SETUP, &abs);
        }
    } else {
        for (const auto& [mac, code] : keyTable()) io(UI_SET_KEYBIT, code);
        for (std::int64_t type : {0, 1, 7, 16, 17, 18}) io(UI_SET_KEYBIT, *UinputTranslator::evdevMediaKey(type));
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

LinuxInputEvents::LinuxInputEvents(std::string uinputPath) : screen_(screenBounds()), translator_(screen_) {
    keyboard_ = createDevice(uinputPath, "Korvel keyboard", false, screen_, unavailable_);
    if (keyboard_ >= 0) {
        pointer_ = createDevice(uinputPath, "Korvel pointer", true, screen_, unavailable_);
        if (pointer_ < 0) {
            ::ioctl(keyboard_, UI_DEV_DESTROY);
            ::close(keyboard_);
            keyboard_ = -1;
        }
    }
}

LinuxInputEvents::~LinuxInputEvents() {
    for (int fd : {keyboard_, pointer_}) {
        if (fd < 0) continue;
        ::ioctl(fd, UI_DEV_DESTROY);
        ::close(fd);
    }
}

bool LinuxInputEvents::isTrusted() const {
    return keyboard_ >= 0;
}

bool LinuxInputEvents::write(int fd, const std::vector<EvdevEvent>& events) {
    for (const auto& e : events) {
        input_event ev{};
        ev.type = e.type;
        ev.code = e.code;
        ev.value = e.value;
        if (::write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) return false;
    }
    return true;
}

bool LinuxInputEvents::post(const SyntheticEvent& event) {
    std::unique_lock lock(mutex_);
    if (keyboard_ < 0) {
        if (!loggedDrop_) {
            loggedDrop_ = true;
            lock.unlock();
            Log::warn("input", "keyboard and mouse from the laptop are dropped: " + unavailable_);
        }
        return false;
    }
    auto out = translator_.translate(event);
    if (out.droppedText && !loggedText_) {
        loggedText_ = true;
        lock.unlock();
        Log::warn("input", "typing text from the laptop is not supported here; text is dropped");
        return true;
    }
    return write(keyboard_, out.keyboard) && write(pointer_, out.pointer);
}

std::optional<Point> LinuxInputEvents::pointerLocation() const {
    std::lock_guard lock(mutex_);
    return translator_.pointer();
}

Rect LinuxInputEvents::displayBounds(std::uint32_t) const {
    return screen_;
}

// The desktop's own settings are not visible to a uinput device; these are
// the common defaults.
InputEvents::Seconds LinuxInputEvents::doubleClickInterval() const {
    return Seconds(0.4);
}
InputEvents::Seconds LinuxInputEvents::keyRepeatDelay() const {
    return Seconds(0.5);
}
InputEvents::Seconds LinuxInputEvents::keyRepeatInterval() const {
    return Seconds(0.033);
}

Rect LinuxInputEvents::screenBounds(const std::string& drmRoot) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> connectors;
    for (const auto& entry : fs::directory_iterator(drmRoot, ec)) connectors.push_back(entry.path());
    std::sort(connectors.begin(), connectors.end());
    for (const auto& dir : connectors) {
        std::ifstream status(dir / "status");
        std::string word;
        if (!(status >> word) || word != "connected") continue;
        std::ifstream modes(dir / "modes");
        std::string mode;
        if (!std::getline(modes, mode)) continue;
        unsigned w = 0, h = 0;
        if (std::sscanf(mode.c_str(), "%ux%u", &w, &h) == 2 && w > 0 && h > 0) {
            return Rect{0, 0, static_cast<double>(w), static_cast<double>(h)};
        }
    }
    return Rect{0, 0, 1920, 1080};
}

}  // namespace tolvane::platform
