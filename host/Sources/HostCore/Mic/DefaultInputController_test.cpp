/*
 * Runs the controller with its real audio adapter and store over a simulated sound server and
 * simulated user defaults. Each test builds its own fixture, brings the simulation into some
 * state, calls the controller or the adapter, and then checks the returned status, the simulated
 * default input or the stored UID. Failures are injected in the simulated server, so their texts
 * pass through the same code as real ones.
 */
#include "HostCore/Mic/DefaultInputController.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "PipeSource/SoundSourceLocator.h"
#include "Platform/sim/SimSoundServer.h"
#include "Platform/sim/SimUserDefaults.h"

namespace tolvane {
namespace {

using platform::SimSoundServer;

// A sim audio layer with a built-in microphone (the default input) and the
// virtual microphone, and a controller over it and sim user defaults.
struct DefaultInputControllerFixture {
    // Members are built in the order they are declared: the server must exist before its devices,
    // and the controller comes last because it takes the system and the defaults.
    std::shared_ptr<SimSoundServer> hal = std::make_shared<SimSoundServer>();
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    SimSoundServer::DeviceID builtIn = hal->addDevice("BuiltInMicrophoneDevice");
    // Must be the name the controller looks for as the microphone source; with another one
    // useMicrophone() would report it as not installed.
    SimSoundServer::DeviceID bridge = hal->addDevice("korvel_microphone");
    std::shared_ptr<SoundServerDefaultInput> system = std::make_shared<SoundServerDefaultInput>(
        hal, std::make_shared<vxl::SoundSourceLocator>(hal));
    DefaultInputController controller{system, std::make_shared<UserDefaultsSavedInputStore>(defaults)};

    DefaultInputControllerFixture() { hal->setDefaultInput(builtIn); }
    // Reads the defaults directly, past the store, so the tests also pin the key under which the
    // UID is kept.
    std::optional<std::string> saved() const { return defaults->string("savedDefaultInputUID"); }
};

// Neither text ends in a full stop, since DefaultInputFailure::refused() adds one.
const common::Status serverGone = common::Status::unavailable("the sound server did not name its default source");
const common::Status refused = common::Status::permissionDenied("the sound server refused the change");

TEST(DefaultInputFailure, MessagesAreTheUserFacingTexts) {
    // The texts are written out in full, so a changed wording fails here. The EACCES row also
    // covers a status built from errno, whose system text ends up inside the message.
    const struct {
        common::Status failure;
        common::StatusCode code;
        const char* text;
    } cases[] = {
        {DefaultInputFailure::refused("read default input", serverGone), common::StatusCode::unavailable,
         "read default input failed: the sound server did not name its default source."},
        {DefaultInputFailure::refused("set default input", common::Status::fromErrno("couldn't run pactl", EACCES)),
         common::StatusCode::permissionDenied, "set default input failed: couldn't run pactl: Permission denied."},
        {DefaultInputFailure::currentInputUnavailable(), common::StatusCode::unavailable,
         "The current input device could not be read."},
        {DefaultInputFailure::microphoneMissing(), common::StatusCode::notFound,
         "Korvel Microphone isn't installed. Open Korvel Setup and click Install Microphone."},
        {DefaultInputFailure::savedInputMissing(), common::StatusCode::notFound,
         "There is no saved input device to restore."},
        {DefaultInputFailure::savedDeviceMissing(), common::StatusCode::notFound,
         "The saved input device is no longer available."},
        {DefaultInputFailure::verificationFailed(), common::StatusCode::failed,
         "The sound server did not keep the requested input device."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.code(), c.code) << c.text;
        EXPECT_EQ(c.failure.message(), c.text);
        EXPECT_EQ(c.failure.text(), c.text);
    }
    // Equality takes in the message as well as the code: the last pair shares the code
    // `unavailable` and differs only in the operation's name. The table of failures further down
    // relies on this when it compares whole statuses.
    EXPECT_EQ(DefaultInputFailure::refused("a", serverGone), DefaultInputFailure::refused("a", serverGone));
    EXPECT_NE(DefaultInputFailure::refused("a", serverGone), DefaultInputFailure::refused("a", refused));
    EXPECT_NE(DefaultInputFailure::refused("a", serverGone), DefaultInputFailure::refused("b", serverGone));
}

TEST(DefaultInputController, UseMicrophoneSavesTheCurrentInputAndSwitches) {
    DefaultInputControllerFixture f;
    EXPECT_FALSE(f.controller.hasSavedInput());
    EXPECT_FALSE(f.controller.isMicrophoneDefault().value());
    ASSERT_TRUE(f.controller.useMicrophone().ok());
    EXPECT_EQ(f.hal->defaultInput(), f.bridge);
    // The UID of the input from before the switch, not the microphone's.
    EXPECT_EQ(f.saved(), "BuiltInMicrophoneDevice");
    EXPECT_TRUE(f.controller.hasSavedInput());
    EXPECT_TRUE(f.controller.isMicrophoneDefault().value());

    ASSERT_TRUE(f.controller.restoreSavedInput().ok());
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    EXPECT_FALSE(f.saved());
    // The last change must be a removal of the key; an empty string left there would still count
    // as a saved input.
    EXPECT_EQ(f.defaults->changes().back(), (platform::SimUserDefaults::Change{"savedDefaultInputUID", std::nullopt}));
}

// Saving here would store the microphone as its own predecessor, and a restore would then lead
// back to it.
TEST(DefaultInputController, AlreadyTheDefaultSavesAndSetsNothing) {
    DefaultInputControllerFixture f;
    f.hal->setDefaultInput(f.bridge);
    ASSERT_TRUE(f.controller.useMicrophone().ok());
    EXPECT_FALSE(f.saved());
    // The inputs set directly on the simulated server by the fixture and this test are not among
    // the requests, so an empty list means the controller asked for nothing.
    EXPECT_TRUE(f.hal->defaultInputRequests().empty());
}

TEST(DefaultInputController, TheFirstSavedInputIsTheOneThatComesBack) {
    DefaultInputControllerFixture f;
    const auto usb = f.hal->addDevice("USBHeadset");
    ASSERT_TRUE(f.controller.useMicrophone().ok());
    // The headset becomes the current input while the built-in microphone is still saved. The
    // second useMicrophone() finds that UID and must not replace it with the headset's.
    f.hal->setDefaultInput(usb);  // the user picks another input in between
    ASSERT_TRUE(f.controller.useMicrophone().ok());
    EXPECT_EQ(f.saved(), "BuiltInMicrophoneDevice");
    ASSERT_TRUE(f.controller.restoreSavedInput().ok());
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
}

// Each row prepares one obstacle, makes one call and states the exact status and what is left in
// the store. Obstacles met before the save leave nothing there. When the change itself is refused
// or ignored, the UID has already been written and stays, although the default did not move. A
// failed restore keeps its UID too.
TEST(DefaultInputController, FailuresChangeNothingThatWasNotDoneYet) {
    const struct Case {
        const char* name;
        std::function<void(DefaultInputControllerFixture&)> setUp;
        std::function<common::Status(DefaultInputController&)> call;
        common::Status expected;
        std::optional<std::string> savedAfter;
        bool defaultUnchanged;
    } cases[] = {
        {"use: virtual microphone missing", [](DefaultInputControllerFixture& f) { f.hal->removeDevice(f.bridge); },
         [](auto& c) { return c.useMicrophone(); }, DefaultInputFailure::microphoneMissing(), std::nullopt, true},
        {"use: no default input (device 0)", [](DefaultInputControllerFixture& f) { f.hal->setDefaultInput(0); },
         [](auto& c) { return c.useMicrophone(); }, DefaultInputFailure::currentInputUnavailable(), std::nullopt, true},
        {"use: default input unreadable",
         [](DefaultInputControllerFixture& f) { f.hal->failDefaultInputRead(serverGone); },
         [](auto& c) { return c.useMicrophone(); }, DefaultInputFailure::refused("read default input", serverGone),
         std::nullopt, true},
        {"use: system refuses the change",
         [](DefaultInputControllerFixture& f) { f.hal->failDefaultInputWrite(refused); },
         [](auto& c) { return c.useMicrophone(); }, DefaultInputFailure::refused("set default input", refused),
         "BuiltInMicrophoneDevice", true},
        {"use: system ignores the change",
         [](DefaultInputControllerFixture& f) { f.hal->ignoreDefaultInputChanges(true); },
         [](auto& c) { return c.useMicrophone(); }, DefaultInputFailure::verificationFailed(), "BuiltInMicrophoneDevice",
         true},
        {"restore: nothing saved", [](DefaultInputControllerFixture&) {}, [](auto& c) { return c.restoreSavedInput(); },
         DefaultInputFailure::savedInputMissing(), std::nullopt, true},
        {"restore: saved device gone",
         [](DefaultInputControllerFixture& f) { f.defaults->set("savedDefaultInputUID", std::string("GoneDevice")); },
         [](auto& c) { return c.restoreSavedInput(); }, DefaultInputFailure::savedDeviceMissing(), "GoneDevice", true},
        {"restore: system ignores the change",
         [](DefaultInputControllerFixture& f) {
             // The default has to differ from the saved input here. Were it the built-in
             // microphone already, the ignored request would go unnoticed, because the read-back
             // would match and the restore would succeed.
             f.defaults->set("savedDefaultInputUID", std::string("BuiltInMicrophoneDevice"));
             f.hal->setDefaultInput(f.bridge);
             f.hal->ignoreDefaultInputChanges(true);
         },
         [](auto& c) { return c.restoreSavedInput(); }, DefaultInputFailure::verificationFailed(),
         "BuiltInMicrophoneDevice", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row, so that injected failures and saved UIDs don't carry over to
        // the next.
        DefaultInputControllerFixture f;
        c.setUp(f);
        // Taken after setUp, since some rows move the default themselves; only what the call does
        // is measured.
        const auto before = f.hal->defaultInput();
        EXPECT_EQ(c.call(f.controller), c.expected);
        EXPECT_EQ(f.saved(), c.savedAfter);
        if (c.defaultUnchanged) {
            EXPECT_EQ(f.hal->defaultInput(), before);
        }
    }
}

TEST(DefaultInputController, OsStatusFailuresNameTheOperation) {
    DefaultInputControllerFixture f;
    f.hal->failDefaultInputRead(serverGone);
    const auto read = f.controller.isMicrophoneDefault();
    // The code of the server's own status survives the wrapping, and only the text gains the
    // operation's name.
    EXPECT_EQ(read.status().code(), serverGone.code());
    EXPECT_EQ(read.status().message(), "read default input failed: the sound server did not name its default source.");
    // Puts an ok status in place of the read failure, which leaves the write failure as the only
    // one in play.
    f.hal->failDefaultInputRead({});
    f.hal->failDefaultInputWrite(refused);
    // Called on the adapter, not the controller, so nothing is saved or read back and the refusal
    // arrives as the adapter words it.
    const auto set = f.system->setDefaultInput("BuiltInMicrophoneDevice");
    EXPECT_EQ(set.code(), common::StatusCode::permissionDenied);
    EXPECT_EQ(set.message(), "set default input failed: the sound server refused the change.");
}

// The adapter picks the message by comparing the UID with the microphone's name, so any other
// unknown UID is reported as the saved device.
TEST(DefaultInputController, SettingAnUnknownDeviceNamesWhichOneIsMissing) {
    DefaultInputControllerFixture f;
    f.hal->removeDevice(f.bridge);
    EXPECT_EQ(f.system->setDefaultInput("Unknown"), DefaultInputFailure::savedDeviceMissing());
    EXPECT_EQ(f.system->setDefaultInput("korvel_microphone"), DefaultInputFailure::microphoneMissing());
    // Both lookups fail before the server is asked for a change.
    EXPECT_TRUE(f.hal->defaultInputRequests().empty());
    EXPECT_TRUE(f.system->deviceExists("BuiltInMicrophoneDevice"));
    EXPECT_FALSE(f.system->deviceExists("korvel_microphone"));
}

TEST(DefaultInputController, ForgettingRemovesTheSavedInputOnly) {
    DefaultInputControllerFixture f;
    ASSERT_TRUE(f.controller.useMicrophone().ok());
    f.controller.forgetSavedInput();
    EXPECT_FALSE(f.controller.hasSavedInput());
    // The microphone stays the default. With the UID gone, a restore from here would report that
    // nothing is saved.
    EXPECT_EQ(f.hal->defaultInput(), f.bridge);
}

TEST(DefaultInputController, TwoControllersShareTheSavedInput) {
    DefaultInputControllerFixture f;
    // A second store object over the same defaults. Controllers keep no copy of the UID, so what
    // one saves or removes is what the other reads at its next call.
    DefaultInputController other(f.system, std::make_shared<UserDefaultsSavedInputStore>(f.defaults));
    ASSERT_TRUE(f.controller.useMicrophone().ok());
    EXPECT_TRUE(other.hasSavedInput());
    ASSERT_TRUE(other.restoreSavedInput().ok());
    // The other controller's restore removed the UID for both.
    EXPECT_FALSE(f.controller.hasSavedInput());
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
}

}  // namespace
}  // namespace tolvane
