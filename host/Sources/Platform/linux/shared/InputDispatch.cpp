/*
 * Decodes an engine event into calls on a backend's InputSink and keeps the state those calls
 * depend on. dispatch picks a handler by event type. Key and modifier events go through press,
 * which keeps held_, and clicks go through moveTo, which keeps pointer_. Both change only after
 * the sink took the call, so they follow what the desktop accepted. The wheel adder and the drop
 * notice are small helpers that dispatch itself does not use.
 */
#include "Platform/linux/shared/InputDispatch.h"

#include <linux/input-event-codes.h>

#include "Platform/Keymap.h"
#include "common/Log.h"

namespace tolvane::platform {

std::uint16_t evdevButton(PointerButton button) {
    static constexpr std::uint16_t codes[] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA};
    return codes[static_cast<std::size_t>(button)];
}

std::int32_t WheelSteps::add(std::int32_t pixels) {
    if (pixels == 0) return 0;
    // A turn drops the remainder first: with 20 left over, -30 starts from 0 and completes no
    // step, instead of being eaten up by the 20.
    if ((pixels > 0) != (rest_ > 0) && rest_ != 0) rest_ = 0;
    rest_ += pixels;
    // Division truncates toward zero, so the remainder keeps the sign of the scroll: 60 gives 1
    // step and leaves 20, -60 gives -1 and leaves -20.
    const std::int32_t steps = rest_ / pixelsPerWheelStep;
    rest_ -= steps * pixelsPerWheelStep;
    return steps;
}

void InputDropNotice::dropped(const std::string& why) {
    if (said_) return;
    said_ = true;
    Log::warn("input", "keyboard and mouse from the laptop are dropped: " + why);
}

void InputDropNotice::reached(const std::string& where) {
    // Silent unless a drop was said before, so a first connection logs nothing here.
    if (said_) Log::info("input", "keyboard and mouse reach " + where + " again");
    said_ = false;
}

InputDispatcher::InputDispatcher(Options options) : options_(options) {}

bool InputDispatcher::dispatch(const SyntheticEvent& e, InputSink& sink) {
    switch (e.type) {
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
        case EventType::rightMouseDragged:
        case EventType::otherMouseDragged:
            if (options_.movesRelative && (e.deltaX != 0 || e.deltaY != 0)) return moveBy(e, sink);
            return moveTo(e.location, sink);
        case EventType::leftMouseDown:
        case EventType::leftMouseUp:
        case EventType::rightMouseDown:
        case EventType::rightMouseUp:
        case EventType::otherMouseDown:
        case EventType::otherMouseUp:
            return button(e, sink);
        case EventType::scrollWheel: {
            const std::int32_t dx = -e.wheel2;
            const std::int32_t dy = -e.wheel1;
            return (dx == 0 && dy == 0) || sink.scroll(dx, dy);
        }
        case EventType::keyDown:
        case EventType::keyUp:
            // The release of a text event counts as taken without a call, since the text went out
            // on the press.
            if (e.textOnly) return e.type == EventType::keyUp || sink.typeText(e.text);
            return key(e, sink);
        case EventType::flagsChanged:
            return modifier(e, sink);
    }
    return false;
}

bool InputDispatcher::press(InputSink& sink, std::uint32_t code, bool down) {
    // A refused call leaves held_ as it was: a refused press is not held, and a refused release
    // stays held, so a later one is still sent.
    if (!sink.press(code, down)) return false;
    if (down) {
        held_.insert(code);
    } else {
        held_.erase(code);
    }
    return true;
}

bool InputDispatcher::key(const SyntheticEvent& e, InputSink& sink) {
    // A repeat left out is handled, not refused, hence true.
    if (e.autorepeat && !options_.repeatsKeys) return true;
    const bool down = e.type == EventType::keyDown;
    const std::uint32_t code = sink.keyCode(e.key, down);
    if (code == 0) return false;
    // A release of a key this backend never pressed has nothing to do.
    if (!down && !held(code)) return true;
    return press(sink, code, down);
}

bool InputDispatcher::modifier(const SyntheticEvent& e, InputSink& sink) {
    const std::uint64_t flag = Keymap::modifierFlag(e.key);
    const auto sides = Keymap::modifierSides(flag);
    if (!sides) return false;
    if (e.flags & flag) {
        const std::uint32_t code = sink.modifierCode(e.key);
        return code != 0 && (held(code) || press(sink, code, true));
    }
    // The flags name a kind, not a side: with the kind gone, both sides are up.
    bool ok = true;
    for (const auto& side : {sides->first, sides->second}) {
        const std::uint32_t code = sink.modifierCode(side);
        // press stands before `&& ok` so that the second side is still released when the first was
        // refused.
        if (code != 0 && held(code)) ok = press(sink, code, false) && ok;
    }
    return ok;
}

bool InputDispatcher::moveTo(Point location, InputSink& sink) {
    const auto at = sink.moveTo(location);
    if (!at) return false;
    // The place the sink reports is kept, which may differ from the one asked for.
    pointer_ = at;
    return true;
}

bool InputDispatcher::moveBy(const SyntheticEvent& e, InputSink& sink) {
    // Without a known place to step from, the pointer goes where it is meant to.
    if (!pointer_) return moveTo(e.location, sink);
    // Relative motion reaches a program that locked the pointer (a game);
    // absolute motion does not.
    if (!sink.moveBy(e.deltaX, e.deltaY)) return false;
    const Point stepped{pointer_->x + double(e.deltaX), pointer_->y + double(e.deltaY)};
    // The engine keeps the pointer on the shown display: a step that would
    // leave it ends where the engine put it.
    if (stepped != e.location) return moveTo(e.location, sink);
    pointer_ = stepped;
    return true;
}

bool InputDispatcher::button(const SyntheticEvent& e, InputSink& sink) {
    // The event type decides for left and right; buttonNumber counts only for the other buttons.
    std::int64_t number = e.buttonNumber;
    if (e.type == EventType::leftMouseDown || e.type == EventType::leftMouseUp) number = 0;
    if (e.type == EventType::rightMouseDown || e.type == EventType::rightMouseUp) number = 1;
    if (number < 0 || number > 4) return false;
    const bool down = e.type == EventType::leftMouseDown || e.type == EventType::rightMouseDown ||
                      e.type == EventType::otherMouseDown;
    // The move comes first, and when it fails the button is not sent, so no click lands at an old
    // place.
    return moveTo(e.location, sink) && sink.button(static_cast<PointerButton>(number), down);
}

}  // namespace tolvane::platform
