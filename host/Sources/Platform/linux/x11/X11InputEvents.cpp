#include "Platform/linux/x11/X11InputEvents.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "common/Log.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11Keyboard.h"

namespace tolvane::platform {

namespace {

constexpr const char* kX11InputEventsCategory = "input";

// Xlib cannot close a lost connection on another thread than the one that
// saw the loss (it waits for a lock that thread still holds), and this
// backend is called from several threads: a lost connection is kept, its
// socket closed, instead of being closed (one small record per lost server).
void abandon(std::unique_ptr<X11Connection>& x) {
    if (x && x->broken()) {
        static std::mutex lock;
        static auto* lost = new std::vector<std::unique_ptr<X11Connection>>();
        ::close(x->fd());
        std::lock_guard guard(lock);
        lost->push_back(std::move(x));
    }
    x.reset();
}

}  // namespace

// XTEST on a connection of its own, and the keys bound for characters.
class X11InputEvents::Xtest final : public InputProtocol {
public:
    Xtest(std::string display, common::Scheduler& scheduler);
    ~Xtest() override;

    common::Status open() override;
    common::Status check() override;
    common::Status flush() override;
    void close() override;

    // Keycodes of the server's keymap, XTEST calls.
    std::uint32_t keyCode(const LinuxKey& key, bool down) override;
    std::uint32_t modifierCode(const LinuxKey& key) override;
    bool press(std::uint32_t keycode, bool down) override;
    bool typeText(const std::u16string& text) override;
    std::optional<Point> moveTo(Point p) override;
    bool button(PointerButton button, bool down) override;
    bool scroll(std::int32_t dx, std::int32_t dy) override;

    const std::string& name() const { return name_; }
    // Whether the server still answers a round trip.
    bool answers();
    std::optional<Point> pointer() const;
    // The server's key-repeat delay and interval in ms.
    std::optional<std::pair<unsigned, unsigned>> repeatRate() const;
    std::vector<unsigned> boundSpareKeys() const;

private:
    bool keymapReady();
    bool ownChange(const _XEvent& event) const;
    static bool typable(char32_t c);
    void bindMissing(const std::u32string& characters, std::size_t from);
    bool typeCharacter(char32_t c);
    std::optional<X11Keymap::Stroke> strokeFor(char32_t c) const;
    std::optional<unsigned> boundKey(unsigned long keysym) const;
    std::optional<unsigned> bindSpare(unsigned long keysym);
    void restoreSpares(bool all);
    void scheduleRestore();
    bool clickButton(unsigned button, bool down);
    bool wheel(std::int32_t pixels, WheelSteps& steps, unsigned positive, unsigned negative);

    std::string name_;
    common::Scheduler& scheduler_;
    std::unique_ptr<X11Connection> x_;
    std::unique_ptr<X11Keymap> keymap_;
    WheelSteps vertical_;
    WheelSteps horizontal_;
    struct Spare {
        unsigned long keysym = 0;
        common::SteadyTime lastUse{};
    };
    std::map<unsigned, Spare> bound_;  // spare keycode -> what it types now
    std::set<unsigned> ownKeys_;       // keycodes this backend has bound
    int xkbEventBase_ = -1;
    // The spare keys are emptied on the backend's own sequence; its timer is
    // the pending restore. The restore takes the holder's lock, as the calls
    // from the threads that post input do.
    common::Sequence restorer_;
    common::Timer restoreTimer_;
    common::SequenceChecker onRestorer_{common::SequenceChecker::detached};
    // Lets a restore that runs during destruction find nothing to do.
    struct Guard {
        std::mutex mutex;
        Xtest* self = nullptr;
    };
    std::shared_ptr<Guard> guard_;
};

X11InputEvents::X11InputEvents(std::string display, std::shared_ptr<DisplayConfiguration> displays,
                               common::Scheduler& scheduler)
    : InputHolder(std::make_unique<Xtest>(display, scheduler),
                  {.reaches = "X display " + display,
                   .refuser = "the X server",
                   .unreachable = "X display " + display + " cannot be reached"},
                  std::move(displays), scheduler.clock()),
      xtest_(static_cast<Xtest&>(protocol())) {
    connectNow();
}

X11InputEvents::Xtest::Xtest(std::string display, common::Scheduler& scheduler)
    : name_(std::move(display)),
      scheduler_(scheduler),
      restorer_("x11.input.restore", common::globalPool(), scheduler),
      guard_(std::make_shared<Guard>()) {
    guard_->self = this;
}

X11InputEvents::Xtest::~Xtest() {
    std::lock_guard guard(guard_->mutex);
    guard_->self = nullptr;
}

bool X11InputEvents::usable(const std::string& display) {
    auto x = X11Connection::open(display).valueOr(nullptr);
    return x && x->hasExtension("XTEST");
}

common::Status X11InputEvents::Xtest::open() {
    abandon(x_);
    keymap_.reset();
    bound_.clear();
    auto opened = X11Connection::open(name_);
    if (!opened.ok()) return common::Status::unavailable(opened.status().text());
    auto x = std::move(*opened);
    if (!x->hasExtension("XTEST"))
        return common::Status::unsupported("X display " + x->name() + " has no XTEST extension");
    Display* d = x->display();
    int opcode = 0, event = 0, err = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    xkbEventBase_ = -1;
    if (XkbQueryExtension(d, &opcode, &event, &err, &major, &minor)) {
        xkbEventBase_ = event;
        // Keymap and group changes make the cached keymap stale.
        XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                        XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
        XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
    }
    XTestGrabControl(d, True);
    x_ = std::move(x);
    return {};
}

common::Status X11InputEvents::Xtest::check() {
    if (!x_ || x_->broken()) return common::Status::unavailable("the X server of display " + name_ + " is gone");
    return {};
}

common::Status X11InputEvents::Xtest::flush() {
    XFlush(x_->display());
    return check();
}

void X11InputEvents::Xtest::close() {
    restoreTimer_.cancel();
    if (x_ && !x_->broken()) {
        restoreSpares(true);
        XFlush(x_->display());
    }
    abandon(x_);
}

// Whether a keyboard notification reports only changes of keys this backend
// binds for characters: those it knows already, and reading the whole keymap
// again for each would cost every character a round trip and more.
bool X11InputEvents::Xtest::ownChange(const XEvent& event) const {
    auto ours = [this](int first, int count) {
        for (int kc = first; kc < first + count; ++kc) {
            if (!ownKeys_.count(static_cast<unsigned>(kc))) return false;
        }
        return true;
    };
    if (event.type == MappingNotify) {
        return event.xmapping.request == MappingKeyboard && ours(event.xmapping.first_keycode, event.xmapping.count);
    }
    if (xkbEventBase_ < 0 || event.type != xkbEventBase_) return false;
    const auto& any = reinterpret_cast<const XkbAnyEvent&>(event);
    if (any.xkb_type != XkbMapNotify) return false;
    const auto& map = reinterpret_cast<const XkbMapNotifyEvent&>(event);
    if ((map.changed & XkbKeyTypesMask) && map.num_types > 0) return false;
    return ours(map.first_key_sym, map.num_key_syms) && ours(map.first_key_act, map.num_key_acts) &&
           ours(map.first_key_behavior, map.num_key_behaviors) && ours(map.first_key_explicit, map.num_key_explicit) &&
           ours(map.first_modmap_key, map.num_modmap_keys) && ours(map.first_vmodmap_key, map.num_vmodmap_keys);
}

bool X11InputEvents::Xtest::keymapReady() {
    Display* d = x_->display();
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        // Only keyboard notifications are selected (and the core mapping
        // notification, which every client gets).
        if (!ownChange(event)) keymap_.reset();
    }
    if (!keymap_) {
        auto map = X11Keymap::read(d);
        if (!map) return false;
        keymap_ = std::make_unique<X11Keymap>(std::move(*map));
    }
    return true;
}

bool X11InputEvents::Xtest::answers() {
    // A round trip finds out whether the server is still there.
    if (x_ && !x_->broken()) XSync(x_->display(), False);
    return x_ && !x_->broken();
}

bool X11InputEvents::isTrusted() const {
    if (locked([&] { return opened() && xtest_.answers(); })) return true;
    return usable(xtest_.name());
}

// The key of the keymap that types the keysym, else one bound to it; a press
// binds a free key to a keysym no key makes.
std::uint32_t X11InputEvents::Xtest::keyCode(const LinuxKey& key, bool down) {
    const unsigned long sym = key.keysym;
    if (sym == 0 || !keymapReady()) return 0;
    if (auto stroke = keymap_->find(sym)) return stroke->keycode;
    if (auto kc = boundKey(sym)) return *kc;
    if (down) return bindSpare(sym).value_or(0);
    return 0;
}

// The key that types the modifier's keysym without modifiers. Right-hand
// keys some layouts give other roles (Alt_R as AltGr) fall back to the left one.
std::uint32_t X11InputEvents::Xtest::modifierCode(const LinuxKey& key) {
    const auto sides = Keymap::modifierSides(Keymap::modifierFlag(key));
    if (!sides || key.keysym == 0 || !keymapReady()) return 0;
    for (unsigned long s : {static_cast<unsigned long>(key.keysym), static_cast<unsigned long>(sides->first.keysym)}) {
        if (auto stroke = keymap_->find(s); stroke && stroke->mods == 0) return stroke->keycode;
    }
    return 0;
}

bool X11InputEvents::Xtest::typeText(const std::u16string& text) {
    if (!keymapReady()) return false;
    const auto characters = keysyms::codePoints(text);
    bool ok = true;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const char32_t c = characters[i];
        if (typable(c) && !strokeFor(c) && !boundKey(keysyms::fromUnicode(c))) bindMissing(characters, i);
        ok = keymapReady() && typeCharacter(c) && ok;
    }
    return ok;
}

// At the first character of a text that no key makes, that character and
// every later one no key makes are bound at once: each keymap change makes
// every program of the desktop read the keymap again before it takes the
// next key, so a text pays that pause once, not once per character, and the
// characters before it are not held up. Only as many as there are free keys:
// the rest are bound as they come.
void X11InputEvents::Xtest::bindMissing(const std::u32string& characters, std::size_t from) {
    std::set<unsigned> pool;
    for (unsigned kc : keymap_->spareKeycodes()) pool.insert(kc);
    for (const auto& [code, spare] : bound_) pool.insert(code);
    const std::size_t free = pool.size() - bound_.size();
    std::vector<unsigned long> missing;
    for (std::size_t i = from; i < characters.size() && missing.size() < free; ++i) {
        const char32_t c = characters[i];
        if (!typable(c) || strokeFor(c)) continue;
        const unsigned long sym = keysyms::fromUnicode(c);
        if (boundKey(sym) || std::find(missing.begin(), missing.end(), sym) != missing.end()) continue;
        missing.push_back(sym);
    }
    for (unsigned long sym : missing) {
        if (!bindSpare(sym)) break;
    }
}

bool X11InputEvents::Xtest::typable(char32_t c) {
    return c >= 0x20 || c == U'\r' || c == U'\n' || c == U'\t' || c == U'\b' || c == 0x1b;
}

std::optional<X11Keymap::Stroke> X11InputEvents::Xtest::strokeFor(char32_t c) const {
    return c >= 0x20 ? keymap_->findCharacter(c) : keymap_->find(keysyms::fromUnicode(c));
}

std::optional<unsigned> X11InputEvents::Xtest::boundKey(unsigned long keysym) const {
    for (const auto& [code, spare] : bound_) {
        if (spare.keysym == keysym) return code;
    }
    return std::nullopt;
}

bool X11InputEvents::Xtest::typeCharacter(char32_t c) {
    if (!typable(c)) return false;
    std::optional<X11Keymap::Stroke> stroke = strokeFor(c);
    std::vector<unsigned> shifts;
    if (stroke && stroke->mods != 0) {
        XkbStateRec state{};
        XkbGetState(x_->display(), XkbUseCoreKbd, &state);
        const unsigned missing = stroke->mods & ~static_cast<unsigned>(state.mods);
        if (auto keys = keymap_->modifierKeys(missing)) {
            shifts = *keys;
        } else {
            stroke.reset();
        }
    }
    if (!stroke) {
        const unsigned long sym = keysyms::fromUnicode(c);
        if (auto kc = boundKey(sym)) stroke = X11Keymap::Stroke{*kc, 0};
        if (stroke) {
            bound_[stroke->keycode].lastUse = scheduler_.clock().now();
        } else if (auto kc = bindSpare(sym)) {
            stroke = X11Keymap::Stroke{*kc, 0};
        } else {
            return false;
        }
    }
    bool ok = true;
    for (unsigned kc : shifts) ok = press(kc, true) && ok;
    ok = press(stroke->keycode, true) && ok;
    ok = press(stroke->keycode, false) && ok;
    for (auto it = shifts.rbegin(); it != shifts.rend(); ++it) ok = press(*it, false) && ok;
    return ok;
}

std::optional<unsigned> X11InputEvents::Xtest::bindSpare(unsigned long keysym) {
    // Free keys now, plus the ones this backend bound (they show symbols).
    std::vector<unsigned> pool = keymap_->spareKeycodes();
    for (const auto& [code, spare] : bound_) pool.push_back(code);
    std::sort(pool.begin(), pool.end());
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    std::optional<unsigned> chosen;
    for (unsigned kc : pool) {
        if (!bound_.count(kc)) {
            chosen = kc;
            break;
        }
    }
    if (!chosen) {
        // Every spare key is in use: take the one used longest ago.
        auto oldest = std::min_element(bound_.begin(), bound_.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        if (oldest == bound_.end() || held(oldest->first)) {
            Log::warn(kX11InputEventsCategory, "no free key to type a character that no key of the layout makes");
            return std::nullopt;
        }
        chosen = oldest->first;
    }
    KeySym syms[1] = {static_cast<KeySym>(keysym)};
    // The cached keymap stays: it still shows the key empty, and bound_ says
    // what it types now.
    ownKeys_.insert(*chosen);
    XChangeKeyboardMapping(x_->display(), static_cast<int>(*chosen), 1, syms, 1);
    bound_[*chosen] = Spare{keysym, scheduler_.clock().now()};
    scheduleRestore();
    return chosen;
}

void X11InputEvents::Xtest::scheduleRestore() {
    if (restoreTimer_.active()) return;
    auto restore = common::bindWeak(std::weak_ptr<Guard>(guard_), [](Guard* guard) {
        std::lock_guard g(guard->mutex);
        if (!guard->self) return;
        auto* self = guard->self;
        TOLVANE_CHECK_SEQUENCE(self->onRestorer_);
        self->locked([self] {
            self->restoreTimer_.cancel();
            self->restoreSpares(false);
        });
    });
    restoreTimer_ = restorer_.postDelayed(spareKeyHold, std::move(restore));
}

void X11InputEvents::Xtest::restoreSpares(bool all) {
    if (!x_ || x_->broken()) {
        bound_.clear();
        return;
    }
    const auto now = scheduler_.clock().now();
    for (auto it = bound_.begin(); it != bound_.end();) {
        if (!all && (now - it->second.lastUse < spareKeyHold || held(it->first))) {
            ++it;
            continue;
        }
        // A keymap loaded since then owns the key now: leave it alone.
        int width = 0;
        KeySym* syms = XGetKeyboardMapping(x_->display(), static_cast<KeyCode>(it->first), 1, &width);
        const bool ours = syms && width > 0 && syms[0] == it->second.keysym;
        if (syms) XFree(syms);
        if (ours) {
            std::vector<KeySym> none(static_cast<std::size_t>(std::max(width, 1)), NoSymbol);
            XChangeKeyboardMapping(x_->display(), static_cast<int>(it->first), static_cast<int>(none.size()),
                                   none.data(), 1);
        }
        it = bound_.erase(it);
    }
    keymap_.reset();
    XFlush(x_->display());
    if (!bound_.empty()) scheduleRestore();
}

std::vector<unsigned> X11InputEvents::boundSpareKeys() const {
    return locked([&] { return xtest_.boundSpareKeys(); });
}

std::vector<unsigned> X11InputEvents::Xtest::boundSpareKeys() const {
    std::vector<unsigned> keys;
    for (const auto& [code, spare] : bound_) keys.push_back(code);
    return keys;
}

bool X11InputEvents::Xtest::press(std::uint32_t keycode, bool down) {
    return XTestFakeKeyEvent(x_->display(), keycode, down ? True : False, CurrentTime);
}

bool X11InputEvents::Xtest::clickButton(unsigned button, bool down) {
    return XTestFakeButtonEvent(x_->display(), button, down ? True : False, CurrentTime);
}

bool X11InputEvents::Xtest::button(PointerButton button, bool down) {
    static constexpr unsigned buttons[] = {1, 3, 2, 8, 9};
    return clickButton(buttons[static_cast<std::size_t>(button)], down);
}

std::optional<Point> X11InputEvents::Xtest::moveTo(Point p) {
    if (!XTestFakeMotionEvent(x_->display(), -1, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)),
                              CurrentTime))
        return std::nullopt;
    return p;
}

bool X11InputEvents::Xtest::scroll(std::int32_t dx, std::int32_t dy) {
    // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
    return wheel(dy, vertical_, 5, 4) && wheel(dx, horizontal_, 7, 6);
}

bool X11InputEvents::Xtest::wheel(std::int32_t pixels, WheelSteps& steps, unsigned positive, unsigned negative) {
    const std::int32_t count = steps.add(pixels);
    const unsigned button = count > 0 ? positive : negative;
    bool ok = true;
    for (std::int32_t i = 0; i < std::abs(count); ++i) {
        ok = clickButton(button, true) && clickButton(button, false) && ok;
    }
    return ok;
}

std::optional<Point> X11InputEvents::pointerLocation() const {
    return locked([&] { return xtest_.pointer(); });
}

std::optional<Point> X11InputEvents::Xtest::pointer() const {
    if (!x_ || x_->broken()) return std::nullopt;
    Display* d = x_->display();
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY, &mask))
        return std::nullopt;
    if (x_->broken()) return std::nullopt;
    return Point{static_cast<double>(rootX), static_cast<double>(rootY)};
}

InputEvents::Seconds X11InputEvents::keyRepeatDelay() const {
    const auto rate = locked([&] { return xtest_.repeatRate(); });
    return rate ? Seconds(rate->first / 1000.0) : Seconds(0.5);
}

InputEvents::Seconds X11InputEvents::keyRepeatInterval() const {
    const auto rate = locked([&] { return xtest_.repeatRate(); });
    return rate ? Seconds(rate->second / 1000.0) : Seconds(0.033);
}

std::optional<std::pair<unsigned, unsigned>> X11InputEvents::Xtest::repeatRate() const {
    unsigned delay = 0, interval = 0;
    if (!x_ || x_->broken() || !XkbGetAutoRepeatRate(x_->display(), XkbUseCoreKbd, &delay, &interval) ||
        delay == 0 || interval == 0)
        return std::nullopt;
    return std::make_pair(delay, interval);
}

}  // namespace tolvane::platform
