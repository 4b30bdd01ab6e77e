/*
 * Ties each setting key to its names and its bool, and carries settings as JSON. encode() writes
 * all keys in one object, while parseChange() reads a single key and value and returns nothing for
 * input it can't accept. Both use the names from rawValue(), so renaming one changes the format in
 * both directions.
 */
#include "HostCore/Core/HostSettings.h"

#include <nlohmann/json.hpp>

namespace tolvane {

namespace {

constexpr std::size_t kMaxChangePayload = 4095;

}  // namespace

std::string_view HostSettings::rawValue(Key key) {
    switch (key) {
        case Key::keepAwake:
            return "keepAwake";
        case Key::hidePointer:
            return "hidePointer";
        case Key::ctrlIsCommand:
            return "ctrlIsCommand";
        case Key::micAsInput:
            return "micAsInput";
    }
    return {};
}

// The inverse of rawValue(), found by searching allKeys; a key missing from that list could be
// neither parsed nor encoded. The match is exact, including case.
std::optional<HostSettings::Key> HostSettings::key(std::string_view raw) {
    for (Key k : allKeys) {
        if (rawValue(k) == raw) return k;
    }
    return std::nullopt;
}

std::string_view HostSettings::menuSetting(Key key) {
    switch (key) {
        case Key::keepAwake:
            return "keepAwake";
        case Key::hidePointer:
            return "hidePointer";
        case Key::ctrlIsCommand:
            return "swapControlAndCommand";
        case Key::micAsInput:
            return "micSwitchesInput";
    }
    return {};
}

bool HostSettings::operator[](Key key) const {
    switch (key) {
        case Key::keepAwake:
            return keepAwake;
        case Key::hidePointer:
            return hidePointer;
        case Key::ctrlIsCommand:
            return ctrlIsCommand;
        case Key::micAsInput:
            return micAsInput;
    }
    return false;
}

bool& HostSettings::operator[](Key key) {
    switch (key) {
        case Key::keepAwake:
            return keepAwake;
        case Key::hidePointer:
            return hidePointer;
        case Key::ctrlIsCommand:
            return ctrlIsCommand;
        case Key::micAsInput:
            return micAsInput;
    }
    return keepAwake;
}

common::Bytes HostSettings::encode() const {
    try {
        nlohmann::json object = nlohmann::json::object();
        for (Key k : allKeys) object[std::string(rawValue(k))] = (*this)[k];
        const std::string text = object.dump();
        return common::Bytes(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        // Empty bytes mean failure, since even an empty object is written as "{}".
        return {};
    }
}

std::optional<HostSettings::Change> HostSettings::parseChange(common::ByteView payload) {
    // Checked before parsing, so an oversized payload costs no parsing work; exactly 4095 bytes
    // still passes.
    if (payload.size() > kMaxChangePayload) return std::nullopt;
    // The final false turns exceptions off: malformed text yields a discarded value, tested next.
    const auto json = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto keyIt = json.find("key");
    if (keyIt == json.end() || !keyIt->is_string()) return std::nullopt;
    const auto k = key(keyIt->get_ref<const std::string&>());
    if (!k) return std::nullopt;
    const auto valueIt = json.find("value");
    // Only a JSON true or false counts, not 1 or "true". {"key":"hidePointer","value":true} gives
    // {hidePointer, true}, and further members are ignored.
    if (valueIt == json.end() || !valueIt->is_boolean()) return std::nullopt;
    return Change{*k, valueIt->get<bool>()};
}

}  // namespace tolvane
