#include "HostCore/Mic/DefaultInputController.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "AUHALSink/CoreAudioDeviceLocator.h"
#include "Platform/sim/SimAudioHAL.h"
#include "Platform/sim/SimUserDefaults.h"

namespace tolvane {
namespace {

using platform::SimAudioHAL;
using Kind = DefaultInputError::Kind;

// A sim audio layer with a built-in microphone (the default input) and the
// virtual microphone, and a controller over it and sim user defaults.
struct DefaultInputControllerFixture {
    std::shared_ptr<SimAudioHAL> hal = std::make_shared<SimAudioHAL>();
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    SimAudioHAL::DeviceID builtIn = hal->addDevice("BuiltInMicrophoneDevice");
    SimAudioHAL::DeviceID bridge = hal->addDevice("SonoquillBridge_UID");
    std::shared_ptr<CoreAudioDefaultInputSystem> system = std::make_shared<CoreAudioDefaultInputSystem>(
        hal, std::make_shared<vxl::CoreAudioDeviceLocator>(hal));
    DefaultInputController controller{system, std::make_shared<UserDefaultsSavedInputStore>(defaults)};

    DefaultInputControllerFixture() { hal->setDefaultInput(builtIn); }
    std::optional<std::string> saved() const { return defaults->string("savedDefaultInputUID"); }
};

const common::Status serverGone = common::Status::unavailable("the sound server did not name its default source");
const common::Status refused = common::Status::permissionDenied("the sound server refused the change");

std::optional<Kind> failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const DefaultInputError& e) {
        return e.kind();
    }
    return std::nullopt;
}

TEST(DefaultInputError, DescriptionsAreTheUserFacingTexts) {
    const struct {
        DefaultInputError error;
        const char* text;
    } cases[] = {
        {DefaultInputError::osStatus("read default input", serverGone),
         "read default input failed: the sound server did not name its default source."},
        {DefaultInputError::osStatus("set default input", common::Status::fromErrno("couldn't run pactl", EACCES)),
         "set default input failed: couldn't run pactl: Permission denied."},
        {DefaultInputError::currentInputUnavailable(), "The current input device could not be read."},
        {DefaultInputError::sonoquillMissing(),
         "Korvel Microphone isn't installed. Open Korvel Setup and click Install Microphone."},
        {DefaultInputError::savedInputMissing(), "There is no saved input device to restore."},
        {DefaultInputError::savedDeviceMissing(), "The saved input device is no longer available."},
        {DefaultInputError::verificationFailed(), "The sound server did not keep the requested input device."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    EXPECT_EQ(DefaultInputError::osStatus("a", serverGone), DefaultInputError::osStatus("a", serverGone));
    EXPECT_FALSE(DefaultInputError::osStatus("a", serverGone) == DefaultInputError::osStatus("a", refused));
    EXPECT_FALSE(DefaultInputError::osStatus("a", serverGone) == DefaultInputError::osStatus("b", serverGone));
}

TEST(DefaultInputController, UseSonoquillSavesTheCurrentInputAndSwitches) {
    DefaultInputControllerFixture f;
    EXPECT_FALSE(f.controller.hasSavedInput());
    EXPECT_FALSE(f.controller.isSonoquillDefault());
    f.controller.useSonoquill();
    EXPECT_EQ(f.hal->defaultInput(), f.bridge);
    EXPECT_EQ(f.saved(), "BuiltInMicrophoneDevice");
    EXPECT_TRUE(f.controller.hasSavedInput());
    EXPECT_TRUE(f.controller.isSonoquillDefault());

    f.controller.restoreSavedInput();
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    EXPECT_FALSE(f.saved());
    EXPECT_EQ(f.defaults->changes().back(), (platform::SimUserDefaults::Change{"savedDefaultInputUID", std::nullopt}));
}

TEST(DefaultInputController, AlreadyTheDefaultSavesAndSetsNothing) {
    DefaultInputControllerFixture f;
    f.hal->setDefaultInput(f.bridge);
    f.controller.useSonoquill();
    EXPECT_FALSE(f.saved());
    EXPECT_TRUE(f.hal->defaultInputRequests().empty());
}

TEST(DefaultInputController, TheFirstSavedInputIsTheOneThatComesBack) {
    DefaultInputControllerFixture f;
    const auto usb = f.hal->addDevice("USBHeadset");
    f.controller.useSonoquill();
    f.hal->setDefaultInput(usb);  // the user picks another input in between
    f.controller.useSonoquill();
    EXPECT_EQ(f.saved(), "BuiltInMicrophoneDevice");
    f.controller.restoreSavedInput();
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
}

TEST(DefaultInputController, FailuresChangeNothingThatWasNotDoneYet) {
    const struct Case {
        const char* name;
        std::function<void(DefaultInputControllerFixture&)> setUp;
        std::function<void(DefaultInputController&)> call;
        Kind expected;
        std::optional<std::string> savedAfter;
        bool defaultUnchanged;
    } cases[] = {
        {"use: virtual microphone missing", [](DefaultInputControllerFixture& f) { f.hal->removeDevice(f.bridge); },
         [](auto& c) { c.useSonoquill(); }, Kind::sonoquillMissing, std::nullopt, true},
        {"use: no default input (device 0)", [](DefaultInputControllerFixture& f) { f.hal->setDefaultInput(0); },
         [](auto& c) { c.useSonoquill(); }, Kind::currentInputUnavailable, std::nullopt, true},
        {"use: default input unreadable", [](DefaultInputControllerFixture& f) { f.hal->failDefaultInputRead(serverGone); },
         [](auto& c) { c.useSonoquill(); }, Kind::osStatus, std::nullopt, true},
        {"use: system refuses the change", [](DefaultInputControllerFixture& f) { f.hal->failDefaultInputWrite(refused); },
         [](auto& c) { c.useSonoquill(); }, Kind::osStatus, "BuiltInMicrophoneDevice", true},
        {"use: system ignores the change", [](DefaultInputControllerFixture& f) { f.hal->ignoreDefaultInputChanges(true); },
         [](auto& c) { c.useSonoquill(); }, Kind::verificationFailed, "BuiltInMicrophoneDevice", true},
        {"restore: nothing saved", [](DefaultInputControllerFixture&) {}, [](auto& c) { c.restoreSavedInput(); },
         Kind::savedInputMissing, std::nullopt, true},
        {"restore: saved device gone",
         [](DefaultInputControllerFixture& f) { f.defaults->set("savedDefaultInputUID", std::string("GoneDevice")); },
         [](auto& c) { c.restoreSavedInput(); }, Kind::savedDeviceMissing, "GoneDevice", true},
        {"restore: system ignores the change",
         [](DefaultInputControllerFixture& f) {
             f.defaults->set("savedDefaultInputUID", std::string("BuiltInMicrophoneDevice"));
             f.hal->setDefaultInput(f.bridge);
             f.hal->ignoreDefaultInputChanges(true);
         },
         [](auto& c) { c.restoreSavedInput(); }, Kind::verificationFailed, "BuiltInMicrophoneDevice", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DefaultInputControllerFixture f;
        c.setUp(f);
        const auto before = f.hal->defaultInput();
        EXPECT_EQ(failure([&] { c.call(f.controller); }), c.expected);
        EXPECT_EQ(f.saved(), c.savedAfter);
        if (c.defaultUnchanged) {
            EXPECT_EQ(f.hal->defaultInput(), before);
        }
    }
}

TEST(DefaultInputController, OsStatusFailuresNameTheOperation) {
    DefaultInputControllerFixture f;
    f.hal->failDefaultInputRead(serverGone);
    try {
        f.controller.isSonoquillDefault();
        FAIL() << "no error";
    } catch (const DefaultInputError& e) {
        EXPECT_EQ(e.status(), serverGone);
        EXPECT_EQ(e.description(), "read default input failed: the sound server did not name its default source.");
    }
    f.hal->failDefaultInputRead({});
    f.hal->failDefaultInputWrite(refused);
    try {
        f.system->setDefaultInput("BuiltInMicrophoneDevice");
        FAIL() << "no error";
    } catch (const DefaultInputError& e) {
        EXPECT_EQ(e.status().code(), common::StatusCode::permissionDenied);
        EXPECT_EQ(e.description(), "set default input failed: the sound server refused the change.");
    }
}

TEST(DefaultInputController, SettingAnUnknownDeviceNamesWhichOneIsMissing) {
    DefaultInputControllerFixture f;
    f.hal->removeDevice(f.bridge);
    EXPECT_EQ(failure([&] { f.system->setDefaultInput("Unknown"); }), Kind::savedDeviceMissing);
    EXPECT_EQ(failure([&] { f.system->setDefaultInput("SonoquillBridge_UID"); }), Kind::sonoquillMissing);
    EXPECT_TRUE(f.hal->defaultInputRequests().empty());
    EXPECT_TRUE(f.system->deviceExists("BuiltInMicrophoneDevice"));
    EXPECT_FALSE(f.system->deviceExists("SonoquillBridge_UID"));
}

TEST(DefaultInputController, ForgettingRemovesTheSavedInputOnly) {
    DefaultInputControllerFixture f;
    f.controller.useSonoquill();
    f.controller.forgetSavedInput();
    EXPECT_FALSE(f.controller.hasSavedInput());
    EXPECT_EQ(f.hal->defaultInput(), f.bridge);
}

TEST(DefaultInputController, TwoControllersShareTheSavedInput) {
    DefaultInputControllerFixture f;
    DefaultInputController other(f.system, std::make_shared<UserDefaultsSavedInputStore>(f.defaults));
    f.controller.useSonoquill();
    EXPECT_TRUE(other.hasSavedInput());
    other.restoreSavedInput();
    EXPECT_FALSE(f.controller.hasSavedInput());
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
}

}  // namespace
}  // namespace tolvane
