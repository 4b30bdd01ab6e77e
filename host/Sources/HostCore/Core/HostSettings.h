#pragma once
// The four host settings that the companion client shows and changes, and
// the JSON of the two control-stream extension messages that carry them:
// 0x5271 (host to client, all values) and 0x5270 (client to host, one change).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "HostCore/Core/ControlType.h"
#include "common/Bytes.h"

namespace tolvane {

struct HostSettings {
    enum class Key { keepAwake, hidePointer, ctrlIsCommand, micAsInput };
    static constexpr std::array<Key, 4> allKeys{Key::keepAwake, Key::hidePointer, Key::ctrlIsCommand, Key::micAsInput};
    // The key's JSON name: "keepAwake", "hidePointer", "ctrlIsCommand", "micAsInput".
    static std::string_view rawValue(Key key);
    // The key for a JSON name (case-sensitive), nothing for any other text.
    static std::optional<Key> key(std::string_view rawValue);
    // The name of the app's saved setting for the key.
    static std::string_view menuSetting(Key key);

    struct Change {
        Key key;
        bool value;
        bool operator==(const Change&) const = default;
    };

    static constexpr std::string_view feature = "hostsettings";
    static constexpr std::uint16_t setType = ControlType::hostSettingChange;
    static constexpr std::uint16_t currentType = ControlType::hostSettings;

    bool keepAwake = false;
    bool hidePointer = false;
    bool ctrlIsCommand = false;
    bool micAsInput = false;

    bool operator==(const HostSettings&) const = default;
    bool operator[](Key key) const;
    bool& operator[](Key key);

    // The payload of 0x5271: the four values as one JSON object, keys sorted,
    // no whitespace.
    common::Bytes encode() const;
    // The change asked for by a 0x5270 payload, or nothing when the payload
    // is longer than 4095 bytes, not a JSON object, or lacks a known "key"
    // string and a boolean "value".
    static std::optional<Change> parseChange(common::ByteView payload);
};

}  // namespace tolvane
