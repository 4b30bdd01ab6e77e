#pragma once
// The laptop reports keys by their Windows virtual-key number (one byte). This
// is the one table that says what each such key means on Linux: the X keysym
// (what XTEST and Mutter's remote desktop take) and the evdev key code (what
// uinput and a Wayland virtual keyboard take). A key the table does not hold
// has no Linux meaning and is dropped by the injector, which logs it once.
//
// Modifier keys carry the modifier bit they set in an event's flags
// (EventFlags: Shift, Control, Alt, Super). The Mac virtual key code of a key
// is kept beside it only for the keyboard-layout record of typing by key
// events, which names keys that way.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tolvane::platform {

// Modifier bits of an event's flags (InputEvents.h): the modifier keys held
// on the desktop, which the table's modifier keys set. `option` is Alt and `command` is Super (the Windows or Mac Command key).
namespace EventFlags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
}  // namespace EventFlags

// A key as Linux names it. 0 in a field: no such key there.
struct LinuxKey {
    std::uint32_t keysym = 0;
    std::uint16_t evdev = 0;
    bool operator==(const LinuxKey&) const = default;
};

class Keymap {
public:
    enum class Kind {
        // Pressed, repeated while held and modified like any key.
        key,
        // Shift, Control, Alt and Super: they set a bit of the flags.
        modifier,
        // Volume, playback and launcher keys: pressed and released as they
        // come, never repeated or modified.
        media,
    };

    struct Entry {
        std::uint8_t clientKey = 0;
        LinuxKey key;
        // The keysym's name ("Control_L", "a"), for logs and transcripts.
        const char* name = "";
        Kind kind = Kind::key;
        // The Mac virtual key code of the same key, where there is one.
        std::optional<std::uint16_t> macKeyCode;
    };

    // Every key, ordered by client key.
    static std::span<const Entry> entries();
    static const Entry* find(std::uint8_t clientKey);
    static std::optional<std::uint16_t> macKey(std::uint8_t clientKey);

    // The flag bit a modifier key sets; 0 for any other key.
    static std::uint64_t modifierFlag(const LinuxKey& key);
    // The left and right key of a modifier bit.
    static std::optional<std::pair<LinuxKey, LinuxKey>> modifierSides(std::uint64_t flag);
    // The name of a key of the table, else its keysym and evdev code
    // ("0x1008ff12/113").
    static std::string name(const LinuxKey& key);
};

}  // namespace tolvane::platform
