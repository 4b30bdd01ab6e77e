/*
 * Pins down the wire text of the host settings messages and the names attached to each key. The
 * tests use the public calls alone: values set by key are encoded and compared as exact text,
 * payloads are parsed and compared with the expected change or with nothing, and JSON names are
 * turned back into keys. No state is shared between the tests, so their order does not matter.
 */
#include "HostCore/Core/HostSettings.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using Key = HostSettings::Key;
using Change = HostSettings::Change;

TEST(HostSettings, EncodesAllFourValuesSortedWithoutBlanks) {
    HostSettings s{.keepAwake = true, .hidePointer = true, .ctrlIsCommand = false, .micAsInput = false};
    EXPECT_EQ(common::toString(s.encode()),
              R"({"ctrlIsCommand":false,"hidePointer":true,"keepAwake":true,"micAsInput":false})");
    // Writing by key must reach the same member that encode prints, so one value is turned on and
    // another off before encoding again.
    s[Key::micAsInput] = true;
    s[Key::keepAwake] = false;
    EXPECT_EQ(common::toString(s.encode()),
              R"({"ctrlIsCommand":false,"hidePointer":true,"keepAwake":false,"micAsInput":true})");
}

TEST(HostSettings, ParsesOnlyAKnownKeyWithABooleanValue) {
    struct Case {
        const char* name;
        std::string payload;
        std::optional<Change> change;
    };
    // The refused rows stay close to an accepted one, for example a number 1 where only a JSON
    // boolean counts, or a saved setting's name where the JSON name is required.
    const Case cases[] = {
        {"true", R"({"key":"keepAwake","value":true})", Change{Key::keepAwake, true}},
        {"false", R"({"value":false,"key":"micAsInput"})", Change{Key::micAsInput, false}},
        {"other members ignored", R"({"key":"ctrlIsCommand","value":true,"seq":3,"x":{"y":[1]}})",
         Change{Key::ctrlIsCommand, true}},
        {"blanks allowed", " {\n \"key\" : \"hidePointer\" , \"value\" : true } ", Change{Key::hidePointer, true}},
        {"number 1", R"({"key":"keepAwake","value":1})", std::nullopt},
        {"number 0", R"({"key":"keepAwake","value":0})", std::nullopt},
        {"string value", R"({"key":"keepAwake","value":"true"})", std::nullopt},
        {"null value", R"({"key":"keepAwake","value":null})", std::nullopt},
        {"no value", R"({"key":"keepAwake"})", std::nullopt},
        {"capital K", R"({"key":"KeepAwake","value":true})", std::nullopt},
        {"menu setting name", R"({"key":"swapControlAndCommand","value":true})", std::nullopt},
        {"other menu setting name", R"({"key":"micSwitchesInput","value":true})", std::nullopt},
        {"key not a string", R"({"key":1,"value":true})", std::nullopt},
        {"array", R"([{"key":"keepAwake","value":true}])", std::nullopt},
        {"bare string", R"("keepAwake")", std::nullopt},
        {"truncated", R"({"key":"keepAwake","value":tr)", std::nullopt},
        {"empty", "", std::nullopt},
        {"invalid UTF-8", "{\"key\":\"keepAwake\",\"value\":true,\"x\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HostSettings::parseChange(common::view(c.payload)), c.change) << c.name;
}

TEST(HostSettings, PayloadLimitIs4095Bytes) {
    const std::string head = R"({"key":"keepAwake","value":true,"pad":")";
    const std::string tail = "\"}";
    // Builds a valid message of exactly `total` bytes: head has 39 bytes and tail 2, so 4095 takes
    // 4054 fill characters. A total below 41 would wrap around in the unsigned subtraction.
    const auto padded = [&](std::size_t total) {
        return head + std::string(total - head.size() - tail.size(), 'x') + tail;
    };
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(HostSettings::parseChange(common::view(padded(4095))), (Change{Key::keepAwake, true}));
    EXPECT_EQ(HostSettings::parseChange(common::view(padded(4096))), std::nullopt);
}

TEST(HostSettings, KeysNamesAndConstants) {
    for (Key k : HostSettings::allKeys) EXPECT_EQ(HostSettings::key(HostSettings::rawValue(k)), k);
    EXPECT_EQ(HostSettings::rawValue(Key::ctrlIsCommand), "ctrlIsCommand");
    EXPECT_EQ(HostSettings::key("keepawake"), std::nullopt);
    EXPECT_EQ(HostSettings::menuSetting(Key::keepAwake), "keepAwake");
    EXPECT_EQ(HostSettings::menuSetting(Key::hidePointer), "hidePointer");
    EXPECT_EQ(HostSettings::menuSetting(Key::ctrlIsCommand), "swapControlAndCommand");
    EXPECT_EQ(HostSettings::menuSetting(Key::micAsInput), "micSwitchesInput");
    EXPECT_EQ(HostSettings::feature, "hostsettings");
    EXPECT_EQ(HostSettings::setType, 0x5270);
    EXPECT_EQ(HostSettings::currentType, 0x5271);
}

}  // namespace
}  // namespace tolvane
