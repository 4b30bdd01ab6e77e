/*
 * Works out what each key types under the compositor's current keymap. Each call of currentKeys
 * fetches the keymap text afresh, and read compiles it and tries the table's keys in an xkb state
 * under Shift and Caps Lock. If fetching or compiling fails, the fallback layout answers instead.
 */
#include "Platform/linux/shared/WaylandKeyboardLayout.h"

#include <xkbcommon/xkbcommon.h>

#include "Platform/linux/shared/KeyboardLayoutTable.h"
#include "Platform/linux/shared/WaylandKeymap.h"
#include "common/Log.h"

namespace tolvane::platform {

WaylandKeyboardLayout::WaylandKeyboardLayout(std::string display, std::shared_ptr<KeyboardLayout> fallback)
    : display_(std::move(display)), fallback_(std::move(fallback)) {}

std::optional<std::vector<KeyboardLayout::Key>> WaylandKeyboardLayout::read(const std::string& text) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return std::nullopt;
    xkb_keymap* keymap = WaylandKeymap::compile(context, text);
    // The keymap holds its own reference to the context, so ours can go at once, on failure too.
    xkb_context_unref(context);
    if (!keymap) return std::nullopt;
    xkb_state* state = xkb_state_new(keymap);
    if (!state) {
        xkb_keymap_unref(keymap);
        return std::nullopt;
    }
    const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    const xkb_mod_index_t capsIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
    // A modifier the keymap lacks adds no bit; index 1 gives 2.
    auto mask = [](xkb_mod_index_t index) { return index == XKB_MOD_INVALID ? 0u : 1u << index; };
    auto keys = keyboardLayoutTable([&](const Keymap::Entry& entry, bool shift, bool capsLock) -> std::optional<char32_t> {
        if (entry.key.evdev == 0) return std::nullopt;
        // This replaces the whole modifier state, so nothing carries over from the key before.
        // Shift counts as held down, Caps Lock as locked.
        xkb_state_update_mask(state, shift ? mask(shiftIndex) : 0, 0, capsLock ? mask(capsIndex) : 0, 0, 0, 0);
        // Evdev code 21 is looked up as keycode 29, which gives "z" on a German layout. A key
        // without a character gives 0, dropped below with the control characters.
        const std::uint32_t c = xkb_state_key_get_utf32(state, entry.key.evdev + WaylandKeymap::xkbOffset);
        // Control characters (Tab, Return) are no text of a key.
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        return char32_t(c);
    });
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    return keys;
}

std::optional<std::vector<KeyboardLayout::Key>> WaylandKeyboardLayout::currentKeys() {
    const auto text = WaylandKeymap::read(display_);
    std::optional<std::vector<Key>> keys;
    if (text.ok()) keys = read(*text);
    const std::string note = keys ? "the keyboard layout is the compositor's at " + display_
                                  : "the keyboard layout of the compositor at " + display_ + " cannot be read: " +
                                        (text.ok() ? "its keymap does not compile" : text.status().text());
    {
        // The lock guards only the note, which is logged when it differs from the last one, so
        // repeated calls stay quiet.
        std::lock_guard lock(mutex_);
        if (note != note_) Log::info("input", note);
        note_ = note;
    }
    if (keys) return keys;
    return fallback_ ? fallback_->currentKeys() : std::nullopt;
}

}  // namespace tolvane::platform
