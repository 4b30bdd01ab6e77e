/*
 * Checks that the factories fill the record, and pins down the behaviour of the sims for user
 * defaults, PIN prompt and service advertiser that other tests can build on. The prompt tests run
 * on a manual clock: time moves only through advance(), and drain() then lets the due work run
 * before the answers are compared.
 */
#include "Platform/Platform.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimPinPrompt.h"
#include "Platform/sim/SimServiceAdvertiser.h"
#include "Platform/sim/SimUserDefaults.h"
#include "common/Scheduler.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Ending = PinPrompt::Ending;
using Answer = PinPrompt::Answer;

// Also builds the Linux record on the machine running the test. Without an X display,
// keyboardLayout and pasteboard are still set, since sims take those places. The members are
// joined with &&, so a failure does not tell which one was null.
TEST(Platform, BothFactoriesFillEveryMember) {
    for (const auto& p : {makeSimPlatform(), makeLinuxPlatform()}) {
        EXPECT_TRUE(p.hostInfo && p.userDefaults && p.networkInterfaces && p.serviceAdvertiser &&
                    p.accessibilityTrust && p.pinPrompt && p.soundServer && p.inputEvents && p.keyboardLayout && p.appLauncher &&
                    p.codeSignature && p.virtualDisplays && p.displayConfiguration && p.systemAudioCapture &&
                    p.outputDevices && p.pasteboard && p.finder);
    }
}

// Reads do not convert: the integer 3 is not offered as the number 3.0, nor true as an integer. A
// removal is recorded as a change with no value.
TEST(UserDefaults, ValuesOfAnotherTypeReadAsAbsent) {
    SimUserDefaults d;
    d.set("roamwiseEnabled", true);
    d.set("count", std::int64_t{3});
    d.set("scale", 1.5);
    d.set("savedDefaultInputUID", "BuiltInMic");
    EXPECT_EQ(d.boolean("roamwiseEnabled"), true);
    EXPECT_EQ(d.integer("count"), 3);
    EXPECT_EQ(d.number("scale"), 1.5);
    EXPECT_EQ(d.string("savedDefaultInputUID"), "BuiltInMic");
    EXPECT_EQ(d.boolean("count"), std::nullopt);
    EXPECT_EQ(d.number("count"), std::nullopt);
    EXPECT_EQ(d.integer("roamwiseEnabled"), std::nullopt);
    EXPECT_EQ(d.string("scale"), std::nullopt);
    EXPECT_EQ(d.boolean("missing"), std::nullopt);
    d.remove("count");
    EXPECT_EQ(d.integer("count"), std::nullopt);
    EXPECT_EQ(d.changes().back(), (SimUserDefaults::Change{"count", std::nullopt}));
}

// A dialog that accepts exactly four digits. The cleaning drops other characters and whatever
// follows the fourth digit, so "12a34" becomes "1234" and is valid, while "123" stays too short to
// confirm.
PinPrompt::Dialog pinDialog() {
    PinPrompt::Dialog d;
    d.message = "A laptop wants to pair";
    d.placeholder = "PIN";
    d.confirmButton = "Pair";
    d.cancelButton = "Cancel";
    d.timeout = 120s;
    d.sanitize = [](std::string_view text) {
        std::string digits;
        for (char c : text) {
            if (c >= '0' && c <= '9' && digits.size() < 4) digits += c;
        }
        return digits;
    };
    d.isValid = [](std::string_view text) { return text.size() == 4; };
    return d;
}

// The first two dialogs answer within show(), before any drain(). The third holds "123", which
// cannot be confirmed, so it stays open like the unscripted fourth.
TEST(SimPinPrompt, PlaysTheScriptAndTimesOutOnTheScheduler) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    SimPinPrompt prompt(scheduler);
    prompt.scriptConfirm("12a34");
    prompt.scriptCancel("99");
    prompt.scriptConfirm("123");  // "Pair" stays disabled
    std::vector<Answer> answers;
    const auto record = [&](Answer a) { answers.push_back(a); };

    prompt.show(pinDialog(), record);
    prompt.show(pinDialog(), record);
    EXPECT_EQ(answers, (std::vector<Answer>{{Ending::confirmed, "1234"}, {Ending::cancelled, "99"}}));

    prompt.show(pinDialog(), record);
    prompt.show(pinDialog(), record);  // unscripted: nobody answers
    EXPECT_EQ(prompt.openDialogs(), 2u);
    // One second short of the 120 s timeout: draining here must add no answer.
    clock.advance(119s);
    prompt.drain();
    EXPECT_EQ(answers.size(), 2u);
    clock.advance(1s);
    prompt.drain();  // the timeouts answer on the prompt's sequence
    EXPECT_EQ(prompt.openDialogs(), 0u);
    ASSERT_EQ(answers.size(), 4u);
    // A timeout hands back the text typed so far, and dialogs due at the same moment answer in the
    // order they were shown.
    EXPECT_EQ(answers[2], (Answer{Ending::timedOut, "123"}));
    EXPECT_EQ(answers[3], (Answer{Ending::timedOut, ""}));
    ASSERT_EQ(prompt.shown().size(), 4u);
    EXPECT_EQ(prompt.shown()[0].message, "A laptop wants to pair");
}

TEST(SimPinPrompt, WithdrawClosesTheWaitingDialogsOnce) {
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    SimPinPrompt prompt(scheduler);
    prompt.scriptConfirm("12");  // "Pair" stays disabled
    std::vector<Answer> answers;
    prompt.show(pinDialog(), [&](Answer a) { answers.push_back(a); });
    EXPECT_EQ(prompt.openDialogs(), 1u);
    prompt.withdraw();
    prompt.withdraw();
    // Reaches the timeout of the dialog already withdrawn; neither this nor the second withdraw()
    // may answer again.
    clock.advance(120s);
    prompt.drain();
    EXPECT_EQ(answers, (std::vector<Answer>{{Ending::withdrawn, "12"}}));
    EXPECT_EQ(prompt.openDialogs(), 0u);
}

TEST(SimServiceAdvertiser, RecordsAdvertisementsAndStops) {
    SimServiceAdvertiser adv;
    const auto a = adv.advertise({"Office", "_nvstream._tcp", 47989});
    const auto b = adv.advertise({"Other", "_x._tcp", 1});
    adv.stop(a);
    // Stopping a second time, or with an identifier that was not handed out, leaves no entry in
    // calls().
    adv.stop(a);
    adv.stop(12345);
    EXPECT_EQ(adv.active(), (std::vector<ServiceAdvertiser::Service>{{"Other", "_x._tcp", 1}}));
    EXPECT_EQ(adv.calls(), (std::vector<std::string>{"advertise Office _nvstream._tcp 47989",
                                                     "advertise Other _x._tcp 1", "stop Office _nvstream._tcp 47989"}));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tolvane::platform
