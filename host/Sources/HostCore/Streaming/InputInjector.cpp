/*
 * Turns the client's pointer, key and text input into synthetic desktop events. The calls that
 * produce input post their work to one sequence, queue_, so events leave in the order they were
 * posted, and the pressed buttons, held keys, modifier flags and repeat state need no lock.
 * Pointer positions go through the picture rectangle and the bounds of the shown display; keys go
 * through Keymap, change the modifier flags and start a repeat that the host times itself.
 * releaseAll lets go of what is still down, and the destructor stops the repeat and waits for
 * posted work while the state still exists.
 */
#include "HostCore/Streaming/InputInjector.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/Log.h"
#include "common/Strings.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace EventFlags = platform::EventFlags;
using platform::EventType;
using platform::Point;
using platform::Rect;
using platform::SyntheticEvent;

namespace {

// Counted in UTF-16 units for each event of typed text.
constexpr std::size_t kTextChunk = 20;
// In seconds, like the interval below. Both are lower limits on the desktop's settings, so a
// setting of 0 still waits 0.15 s and then repeats about 67 times a second.
constexpr double kMinimumRepeatDelay = 0.15;
constexpr double kMinimumRepeatInterval = 0.015;
constexpr double kClickSlop = 5;

using platform::Keymap;
using platform::LinuxKey;

// Control and Super of the same side trade places; other keys stay.
LinuxKey exchangeControlAndSuper(const LinuxKey& key) {
    const std::uint64_t flag = Keymap::modifierFlag(key);
    if (flag != EventFlags::control && flag != EventFlags::command) return key;
    const auto from = *Keymap::modifierSides(flag);
    const auto to = *Keymap::modifierSides(flag == EventFlags::control ? EventFlags::command : EventFlags::control);
    return key == from.first ? to.first : to.second;
}

// Both bits are read before they are cleared. Control alone comes back as command alone; both
// together, or neither, come back unchanged, as do the other bits.
std::uint64_t swapControlCommand(std::uint64_t flags) {
    const bool control = flags & EventFlags::control;
    const bool command = flags & EventFlags::command;
    flags &= ~(EventFlags::control | EventFlags::command);
    if (control) flags |= EventFlags::command;
    if (command) flags |= EventFlags::control;
    return flags;
}

std::string hexKey(std::uint8_t key) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[key >> 4] + digits[key & 15];
}

// The far edge is outside the display: with x from 0 to 1920 the largest result is 1919. The inner
// max keeps the upper limit from dropping below the lower one for an empty rectangle, which
// std::clamp does not allow.
Point clampTo(const Rect& bounds, Point p) {
    return Point{std::clamp(p.x, bounds.minX(), std::max(bounds.minX(), bounds.maxX() - 1)),
                 std::clamp(p.y, bounds.minY(), std::max(bounds.minY(), bounds.maxY() - 1))};
}

// Takes only a flag that modifierSides knows, since the result is dereferenced as it is; the same
// holds for rightKey.
LinuxKey leftKey(std::uint64_t flag) {
    return Keymap::modifierSides(flag)->first;
}

LinuxKey rightKey(std::uint64_t flag) {
    return Keymap::modifierSides(flag)->second;
}

}  // namespace

const InputInjector::ModifierKey InputInjector::modifierKeys[8] = {
    {leftKey(EventFlags::command), EventFlags::command}, {rightKey(EventFlags::command), EventFlags::command},
    {leftKey(EventFlags::shift), EventFlags::shift},     {rightKey(EventFlags::shift), EventFlags::shift},
    {leftKey(EventFlags::option), EventFlags::option},   {rightKey(EventFlags::option), EventFlags::option},
    {leftKey(EventFlags::control), EventFlags::control}, {rightKey(EventFlags::control), EventFlags::control},
};

// One key for each modifier, the left one. doKey presses or lets go of these when the modifiers
// the client expects differ from flags_.
const InputInjector::ModifierKey InputInjector::primaryModifierKeys[4] = {
    {leftKey(EventFlags::shift), EventFlags::shift},
    {leftKey(EventFlags::control), EventFlags::control},
    {leftKey(EventFlags::option), EventFlags::option},
    {leftKey(EventFlags::command), EventFlags::command},
};


// The number is cast straight to the enum, so the enumerators have to keep the client's numbering
// from 1 to 5.
std::optional<InputInjector::MouseButton> InputInjector::mouseButton(int clientNumber) {
    if (clientNumber < 1 || clientNumber > 5) return std::nullopt;
    return static_cast<MouseButton>(clientNumber);
}

InputInjector::InputInjector(std::uint32_t displayID, platform::InputEvents& events, Observer observer,
                             common::Clock& clock, common::Scheduler& scheduler)
    : events_(events),
      observer_(std::move(observer)),
      clock_(clock),
      scheduler_(scheduler),
      shownDisplayMirror_(displayID),
      shownDisplay_(displayID),
      queue_("input", common::globalPool(), scheduler) {}

// The repeat timer is cancelled on the sequence, so no run of it starts
// afterwards; what was posted before runs while the state is still here.
InputInjector::~InputInjector() {
    // A task on the sequence that waited for the sequence would wait for itself, so here the
    // repeat is stopped directly.
    if (queue_.runsTasksInCurrentSequence()) {
        stopRepeat();
        return;
    }
    queue_.post([this] { stopRepeat(); });
    common::waitForPosted(queue_);
}

// Returns once the work posted before it has run, so it must not be called from the input sequence
// itself.
void InputInjector::flush() {
    common::waitForPosted(queue_);
}

// ---- Display -----------------------------------------------------------------

// The shown display and its picture live on the sequence, so each pointer
// event is placed by the values set before it; displayID() reads the mirror.
void InputInjector::setPicture(Rect picture) {
    queue_.post([this, picture] { picture_ = picture; });
}

std::uint32_t InputInjector::displayID() const {
    return shownDisplayMirror_.load();
}

// The mirror changes at once, so displayID() can name the new display while queued events are
// still placed on the old one. The picture goes back to the full 1 by 1 rectangle, which maps the
// whole reference area onto the whole display.
void InputInjector::setDisplayID(std::uint32_t display) {
    shownDisplayMirror_ = display;
    queue_.post([this, display] {
        shownDisplay_ = display;
        picture_ = Rect{0, 0, 1, 1};
    });
}

// Display and picture change in one task, so no pointer event sees the one without the other. The
// pointer then goes to the middle: a display of 1920 by 1080 at 2560, 0 gives 3520, 540.
void InputInjector::show(std::uint32_t display, Rect picture) {
    shownDisplayMirror_ = display;
    queue_.post([this, display, picture] {
        shownDisplay_ = display;
        picture_ = picture;
        const Rect b = events_.displayBounds(display);
        postMove(Point{b.x + b.width / 2, b.y + b.height / 2}, 0, 0);
    });
}

Rect InputInjector::shownBounds() const {
    return events_.displayBounds(shownDisplay_);
}

// Falls back to 0, 0 when the platform reports no position.
Point InputInjector::pointerLocation() const {
    return events_.pointerLocation().value_or(Point{0, 0});
}

// Seconds since the clock's epoch; only differences between two results are used, for the gap
// between clicks.
double InputInjector::uptime() const {
    return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

// ---- Pointer -------------------------------------------------------------------

void InputInjector::postMove(Point to, std::int64_t dx, std::int64_t dy) {
    SyntheticEvent e;
    e.flags = flags_;
    e.location = to;
    e.deltaX = dx;
    e.deltaY = dy;
    // An event has one type, so with several buttons down the left one decides, then the right
    // one, then the others.
    if (pressedButtons_.count(MouseButton::left)) {
        e.type = EventType::leftMouseDragged;
        e.buttonNumber = 0;
    } else if (pressedButtons_.count(MouseButton::right)) {
        e.type = EventType::rightMouseDragged;
        e.buttonNumber = 1;
    } else if (!pressedButtons_.empty()) {
        e.type = EventType::otherMouseDragged;
        e.buttonNumber = 2;
    } else {
        e.type = EventType::mouseMoved;
    }
    events_.post(e).ignore();
}

void InputInjector::mouseMoveAbsolute(int x, int y, int refWidth, int refHeight) {
    // Both sizes are divisors below, so an empty reference drops the event.
    if (refWidth <= 0 || refHeight <= 0) return;
    queue_.post([this, x, y, refWidth, refHeight] {
        const Rect picture = picture_;
        const Rect b = events_.displayBounds(shownDisplay_);
        // The picture is given in fractions of the reference area. With x 0.1 and width 0.8,
        // position 960 of 1920 gives (0.5 - 0.1) / 0.8 = 0.5, the middle of the display; position
        // 0 gives -0.125, which clampTo pulls to the left edge.
        const double fx = picture.width > 0 ? (double(x) / refWidth - picture.x) / picture.width : 0;
        const double fy = picture.height > 0 ? (double(y) / refHeight - picture.y) / picture.height : 0;
        postMove(clampTo(b, Point{b.minX() + fx * b.width, b.minY() + fy * b.height}), 0, 0);
    });
}

void InputInjector::mouseMoveRelative(int dx, int dy) {
    queue_.post([this, dx, dy] {
        const Point at = pointerLocation();
        // The position stops at the display's edge, but the deltas go out whole, so motion against
        // the edge is still reported.
        postMove(clampTo(shownBounds(), Point{at.x + dx, at.y + dy}), dx, dy);
    });
}

void InputInjector::mouseButton(MouseButton button, bool down) {
    queue_.post([this, button, down] { doMouseButton(button, down); });
}

// Posts the event at the current pointer location and keeps the click series. The new series is
// built in a local copy, because it may replace lastClick_ only after the post has succeeded.
void InputInjector::doMouseButton(MouseButton button, bool down) {
    TOLVANE_CHECK_SEQUENCE(onQueue_);
    const Point at = pointerLocation();
    SyntheticEvent e;
    e.flags = flags_;
    e.location = at;
    switch (button) {
        case MouseButton::left:
            e.type = down ? EventType::leftMouseDown : EventType::leftMouseUp;
            e.buttonNumber = 0;
            break;
        case MouseButton::right:
            e.type = down ? EventType::rightMouseDown : EventType::rightMouseUp;
            e.buttonNumber = 1;
            break;
        case MouseButton::middle:
        case MouseButton::x1:
        case MouseButton::x2:
            e.type = down ? EventType::otherMouseDown : EventType::otherMouseUp;
            e.buttonNumber = button == MouseButton::x1 ? 3 : button == MouseButton::x2 ? 4 : 2;
            break;
    }
    std::optional<LastClick> click = lastClick_;
    if (down) {
        const double now = uptime();
        std::int64_t count = 1;
        // The series goes on for the same button, pressed again within the double-click interval
        // and less than 5 away on each axis; a third such press counts 3. Time and distance are
        // taken from the latest press, not from the first.
        if (lastClick_ && lastClick_->button == button &&
            now - lastClick_->time < events_.doubleClickInterval().count() &&
            std::abs(at.x - lastClick_->point.x) < kClickSlop && std::abs(at.y - lastClick_->point.y) < kClickSlop) {
            count = lastClick_->count + 1;
        }
        click = LastClick{now, button, count, at};
        e.clickState = count;
    } else {
        // A release repeats the count of the latest press, so both halves of a double click say 2.
        e.clickState = lastClick_ ? lastClick_->count : 1;
    }
    // An event that could not be posted leaves no trace in the state.
    if (!events_.post(e).ok()) return;
    lastClick_ = click;
    if (down) {
        pressedButtons_.insert(button);
    } else {
        pressedButtons_.erase(button);
        // Called on the input sequence, after the release went out and the button left the set.
        if (button == MouseButton::left && observer_.leftMouseUp) observer_.leftMouseUp();
    }
}

// Takes the vertical amount first. An amount of 120 becomes 40 and 1 becomes 0, as a third rounds
// down; the horizontal sign is turned, so a dx of 120 gives -40.
void InputInjector::scroll(int dy, int dx) {
    queue_.post([this, dy, dx] {
        SyntheticEvent e;
        e.type = EventType::scrollWheel;
        e.flags = flags_;
        // std::lround takes halves away from zero.
        e.wheel1 = static_cast<std::int32_t>(std::lround(dy / 120.0 * 40));
        e.wheel2 = -static_cast<std::int32_t>(std::lround(dx / 120.0 * 40));
        e.wheel3 = 0;
        events_.post(e).ignore();
    });
}

// ---- Keys ----------------------------------------------------------------------

void InputInjector::key(std::uint8_t clientKey, bool down, std::optional<std::uint64_t> expected) {
    queue_.post([this, clientKey, down, expected] { doKey(clientKey, down, expected); });
}

// Callers change flags_ first, so the event carries the modifiers as they are after the change.
void InputInjector::postFlagsChanged(LinuxKey key) {
    SyntheticEvent e;
    e.type = EventType::flagsChanged;
    e.key = key;
    e.flags = flags_;
    events_.post(e).ignore();
}

void InputInjector::postKey(std::uint8_t clientKey, bool down, bool autorepeat) {
    const auto* entry = Keymap::find(clientKey);
    if (!entry) return;
    SyntheticEvent e;
    e.type = down ? EventType::keyDown : EventType::keyUp;
    e.key = entry->key;
    e.flags = flags_;
    e.autorepeat = autorepeat;
    // Only ordinary keys get characters, never modifiers or media keys. Press and release both
    // carry the text, but the count goes up on presses alone, repeats included.
    if (lockScreenCharacters_ && entry->kind == Keymap::Kind::key) {
        if (auto text = lockScreenCharacters_(clientKey, flags_); text && !text->empty()) {
            e.text = *text;
            if (down) ++lockScreenKeys_;
        }
    }
    events_.post(e).ignore();
}

// Sorts the key by its Keymap kind: a modifier only changes flags_, a media key passes through
// without a repeat, and an ordinary key also gets the repeat and the match with the expected
// modifiers.
void InputInjector::doKey(std::uint8_t clientKey, bool down, std::optional<std::uint64_t> expected) {
    TOLVANE_CHECK_SEQUENCE(onQueue_);
    const auto* entry = Keymap::find(clientKey);
    if (!entry) {
        // insert reports true only the first time, so an unknown key is logged once however often
        // it is pressed.
        if (loggedUnknown_.insert(clientKey).second) {
            Log::info("input", "the laptop's key " + hexKey(clientKey) + " has no key on this desktop; dropping it");
        }
        return;
    }
    const bool exchange = windowsKeyIsControl.load();

    if (entry->kind == Keymap::Kind::modifier) {
        // The flag comes from the key after the exchange: with the exchange on, Control sets the
        // command flag and goes out as Super.
        const LinuxKey posted = exchange ? exchangeControlAndSuper(entry->key) : entry->key;
        const std::uint64_t flag = Keymap::modifierFlag(posted);
        if (down) {
            flags_ |= flag;
        } else {
            flags_ &= ~flag;
        }
        postFlagsChanged(posted);
        return;
    }

    if (entry->kind == Keymap::Kind::media) {
        // Pressed and released as they come: the desktop acts on the press.
        if (down) {
            heldKeys_.insert(clientKey);
        } else {
            heldKeys_.erase(clientKey);
        }
        postKey(clientKey, down, false);
        return;
    }

    if (!down) {
        // Only the release of the repeating key ends the repeat. With A and then B held, B
        // repeats, and letting go of A leaves it running.
        if (repeatingKey_ == clientKey) stopRepeat();
        heldKeys_.erase(clientKey);
        postKey(clientKey, false, false);
        return;
    }

    // The client's own repeats are dropped; the host repeats.
    if (repeatingKey_ == clientKey) return;
    startRepeat(clientKey);

    std::vector<LinuxKey> pressedForThis;
    if (expected) {
        // The expected flags use the client's naming, so they need the same exchange as the keys
        // before they can be compared with flags_.
        const std::uint64_t want = exchange ? swapControlCommand(*expected) : *expected;
        // If shift is expected but not down, it is pressed for this key and noted for release. If
        // it is down but not expected, it is let go and not pressed again afterwards.
        for (const auto& m : primaryModifierKeys) {
            if (!(want & m.flag) && (flags_ & m.flag)) {
                flags_ &= ~m.flag;
                postFlagsChanged(m.key);
            } else if ((want & m.flag) && !(flags_ & m.flag)) {
                flags_ |= m.flag;
                postFlagsChanged(m.key);
                pressedForThis.push_back(m.key);
            }
        }
    }

    heldKeys_.insert(clientKey);
    // The observer hears of the press before it is posted, with the flags already matched to the
    // expected ones.
    if (observer_.keyDown) observer_.keyDown(clientKey, flags_);
    postKey(clientKey, true, false);

    // Undone last to first, so the modifiers pressed for this key come off in the reverse of their
    // order.
    for (auto it = pressedForThis.rbegin(); it != pressedForThis.rend(); ++it) {
        flags_ &= ~Keymap::modifierFlag(*it);
        postFlagsChanged(*it);
    }
}

void InputInjector::startRepeat(std::uint8_t clientKey) {
    // Has to come before the assignment, because stopRepeat clears repeatingKey_.
    stopRepeat();
    repeatingKey_ = clientKey;
    const double delay = std::max(events_.keyRepeatDelay().count(), kMinimumRepeatDelay);
    scheduleRepeat(delay, false);
}

// A timer of the input sequence, cancelled there: once a repeat stops (or
// moves on to another key) none of its runs starts; the generation check is
// what keeps a replaced timer's run, already under way, harmless.
void InputInjector::scheduleRepeat(double seconds, bool periodic) {
    const std::uint64_t generation = repeatGeneration_;
    auto fire = [this, generation, periodic] { repeatFired(generation, periodic); };
    const auto d = std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(seconds));
    repeatTimer_ = periodic ? queue_.postRepeating(d, fire) : queue_.postDelayed(d, fire);
}

void InputInjector::repeatFired(std::uint64_t generation, bool periodic) {
    TOLVANE_CHECK_SEQUENCE(onQueue_);
    // Refuses a run from before the last stopRepeat, which raised the generation, and makes sure
    // there is a key to dereference.
    if (generation != repeatGeneration_ || !repeatingKey_) return;
    postKey(*repeatingKey_, true, true);
    if (!periodic) {
        // After the first repeat, the key repeats at the interval.
        scheduleRepeat(std::max(events_.keyRepeatInterval().count(), kMinimumRepeatInterval), true);
    }
}

void InputInjector::stopRepeat() {
    repeatTimer_.cancel();
    ++repeatGeneration_;
    repeatingKey_.reset();
}

void InputInjector::type(const std::string& text) {
    // The text is converted in the capture, at the time of the call; only the posting waits for
    // the sequence. 45 units go out as chunks of 20, 20 and 5, each as a press and a release.
    queue_.post([this, units = common::toUtf16(text)] {
        for (std::size_t start = 0; start < units.size();) {
            std::size_t length = std::min(kTextChunk, units.size() - start);
            // Keep a surrogate pair in one chunk.
            const char16_t last = units[start + length - 1];
            // 0xD800 to 0xDBFF is the first half of a pair. If it falls on the 20th unit with more
            // to follow, this chunk takes 19 and the pair opens the next one. A length of 1 is
            // never shortened, so the loop always advances.
            if (length > 1 && start + length < units.size() && last >= 0xD800 && last <= 0xDBFF) --length;
            for (auto type : {EventType::keyDown, EventType::keyUp}) {
                SyntheticEvent e;
                e.type = type;
                e.text = units.substr(start, length);
                e.textOnly = true;
                events_.post(e).ignore();
            }
            start += length;
        }
    });
}

void InputInjector::setLockScreenTyping(KeyCharacters characters) {
    queue_.post([this, characters = std::move(characters)] {
        // The count is logged only on the change from characters to none, and only if keys were
        // typed; each call starts it again at 0.
        if (lockScreenCharacters_ && !characters && lockScreenKeys_ > 0) {
            Log::info("input", std::to_string(lockScreenKeys_) + " keys went to the lock screen with their characters");
        }
        lockScreenCharacters_ = characters;
        lockScreenKeys_ = 0;
    });
}

void InputInjector::releaseAll() {
    queue_.post([this] {
        // Comes first, so that no repeat can press a key again after its release below.
        stopRepeat();
        const Point at = pointerLocation();
        for (auto button : pressedButtons_) {
            SyntheticEvent e;
            e.location = at;
            // The types and numbers match those doMouseButton uses, so each release pairs with its
            // press.
            switch (button) {
                case MouseButton::left:
                    e.type = EventType::leftMouseUp;
                    e.buttonNumber = 0;
                    break;
                case MouseButton::right:
                    e.type = EventType::rightMouseUp;
                    e.buttonNumber = 1;
                    break;
                case MouseButton::middle:
                    e.type = EventType::otherMouseUp;
                    e.buttonNumber = 2;
                    break;
                case MouseButton::x1:
                    e.type = EventType::otherMouseUp;
                    e.buttonNumber = 3;
                    break;
                case MouseButton::x2:
                    e.type = EventType::otherMouseUp;
                    e.buttonNumber = 4;
                    break;
            }
            events_.post(e).ignore();
        }
        pressedButtons_.clear();
        for (auto clientKey : heldKeys_) {
            SyntheticEvent e;
            e.type = EventType::keyUp;
            // find gives an entry here, because doKey puts a key into heldKeys_ only after finding
            // it.
            e.key = Keymap::find(clientKey)->key;
            events_.post(e).ignore();
        }
        heldKeys_.clear();
        for (const auto& m : modifierKeys) {
            if (flags_ & m.flag) {
                // Cleared before the post, so each event shows the modifiers that are still left.
                flags_ &= ~m.flag;
                postFlagsChanged(m.key);
            }
        }
        // Drops any bit that the table has no key for.
        flags_ = 0;
    });
}

}  // namespace tolvane
