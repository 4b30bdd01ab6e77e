#pragma once
// The laptop reports keys by their Windows virtual-key number. These two fixed
// tables turn such a number into something the Mac understands: a system
// media-key type for the six media keys, and a Mac virtual key code for every
// other known key. A key in neither table is dropped.

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace tolvane {

class Keymap {
public:
    // Client key -> system media-key type (6 entries).
    static const std::unordered_map<std::uint8_t, std::int32_t>& media();
    // Client key -> Mac virtual key code (115 entries).
    static const std::unordered_map<std::uint8_t, std::uint16_t>& table();

    static std::optional<std::int32_t> mediaKey(std::uint8_t clientKey);
    static std::optional<std::uint16_t> macKey(std::uint8_t clientKey);
};

}  // namespace tolvane
