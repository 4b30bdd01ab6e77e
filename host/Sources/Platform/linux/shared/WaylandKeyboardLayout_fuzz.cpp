// Feeds arbitrary text as the keymap a Wayland compositor hands its
// programs (whatever runs as the compositor of the session writes it) to the
// reader of keyboard layouts, and checks its promises: a keymap that does not
// compile gives nothing; one that does gives keys with one of the four
// states of Shift and Caps Lock, each typing one character (one UTF-16 unit,
// or a valid surrogate pair) that is not a control character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/linux/shared/WaylandKeyboardLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = ::setenv("XKB_LOG_LEVEL", "critical", 1) == 0;  // no line per refused keymap
    (void)quiet;
    if (size > 256 * 1024) return 0;  // the keymaps compositors send are a few tens of kilobytes
    const std::string keymap(reinterpret_cast<const char*>(data), size);
    const auto keys = tolvane::platform::WaylandKeyboardLayout::read(keymap);
    if (!keys) return 0;
    for (const auto& key : *keys) {
        if (key.modifiers & ~0x06) std::abort();
        const auto& t = key.text;
        if (t.empty() || t.size() > 2) std::abort();
        if (t.size() == 1 && (t[0] < 0x20 || t[0] == 0x7f || (t[0] >= 0xD800 && t[0] <= 0xDFFF))) std::abort();
        if (t.size() == 2 && !(t[0] >= 0xD800 && t[0] <= 0xDBFF && t[1] >= 0xDC00 && t[1] <= 0xDFFF)) std::abort();
    }
    return 0;
}
