/*
 * Turns synthetic events into one-line text for logs and transcripts. The line starts with the
 * type's name, goes on with the fields that type uses, and ends with the flags when some are set.
 * Keys get their names from the keymap table, and typed text is converted from UTF-16. Nothing
 * here keeps state, so calls may come in any order.
 */
#include "Platform/InputEvents.h"

#include <cinttypes>
#include <cstdio>

#include "common/Strings.h"

namespace tolvane::platform {

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// newly added type; a value outside the enum falls through to "unknown".
const char* name(EventType type) {
    switch (type) {
        case EventType::mouseMoved:
            return "mouseMoved";
        case EventType::leftMouseDown:
            return "leftMouseDown";
        case EventType::leftMouseUp:
            return "leftMouseUp";
        case EventType::rightMouseDown:
            return "rightMouseDown";
        case EventType::rightMouseUp:
            return "rightMouseUp";
        case EventType::otherMouseDown:
            return "otherMouseDown";
        case EventType::otherMouseUp:
            return "otherMouseUp";
        case EventType::leftMouseDragged:
            return "leftMouseDragged";
        case EventType::rightMouseDragged:
            return "rightMouseDragged";
        case EventType::otherMouseDragged:
            return "otherMouseDragged";
        case EventType::scrollWheel:
            return "scrollWheel";
        case EventType::keyDown:
            return "keyDown";
        case EventType::keyUp:
            return "keyUp";
        case EventType::flagsChanged:
            return "flagsChanged";
    }
    return "unknown";
}

namespace {

// %g keeps six significant digits and drops trailing zeros: 100.0 prints as 100, 1234567.0 as
// 1.23457e+06.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string hexFlags(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

}  // namespace

std::string describe(const SyntheticEvent& e) {
    std::string out = name(e.type);
    switch (e.type) {
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
        case EventType::rightMouseDragged:
        case EventType::otherMouseDragged:
            out += " to " + number(e.location.x) + "," + number(e.location.y);
            out += " delta " + std::to_string(e.deltaX) + "," + std::to_string(e.deltaY);
            if (e.type != EventType::mouseMoved) out += " button " + std::to_string(e.buttonNumber);
            break;
        case EventType::leftMouseDown:
        case EventType::leftMouseUp:
        case EventType::rightMouseDown:
        case EventType::rightMouseUp:
        case EventType::otherMouseDown:
        case EventType::otherMouseUp:
            out += " at " + number(e.location.x) + "," + number(e.location.y);
            // The type's name already tells left from right; the other buttons share one type and
            // need their number.
            if (e.type == EventType::otherMouseDown || e.type == EventType::otherMouseUp) {
                out += " button " + std::to_string(e.buttonNumber);
            }
            out += " click " + std::to_string(e.clickState);
            break;
        case EventType::scrollWheel:
            out += " " + std::to_string(e.wheel1) + "," + std::to_string(e.wheel2) + "," + std::to_string(e.wheel3);
            break;
        case EventType::keyDown:
        case EventType::keyUp:
        case EventType::flagsChanged:
            // Without this test a text-only event with a default key would print 0x0/0.
            if (!e.textOnly) out += " " + Keymap::name(e.key);
            if (e.autorepeat) out += " repeat";
            if (!e.text.empty()) out += " \"" + common::fromUtf16(e.text) + "\"";
            break;
    }
    // Pressing left Shift alone gives "flagsChanged Shift_L flags 0x20000"; releasing it leaves
    // flags 0, so the line ends after the key.
    if (e.flags != 0) out += " flags " + hexFlags(e.flags);
    return out;
}

}  // namespace tolvane::platform
