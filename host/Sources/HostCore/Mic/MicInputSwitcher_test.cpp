/*
 * Drives a MicInputSwitcher against a simulated sound server and settings store, through the real
 * DefaultInputController, and reads the outcome from the server's default input, the stored UID
 * and captured log lines. Sender reports act on the calling thread; the delayed put-back goes
 * through a queue whose timers move when a test advances the manual clock, so five seconds pass
 * without waiting. Each scenario builds its own fixture and so starts with the built-in microphone
 * as default and nothing saved.
 */
#include "HostCore/Mic/MicInputSwitcher.h"

#include <gtest/gtest.h>

#include "HostCore/Mic/DefaultInputController.h"
#include "PipeSource/SoundSourceLocator.h"
#include "Platform/sim/SimSoundServer.h"
#include "Platform/sim/SimUserDefaults.h"
#include "common/Log.h"
#include "common/Scheduler.h"
#include "common/SerialQueue.h"
#include "common/TaskRunner.h"
#include "common/Thread.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using platform::SimSoundServer;

constexpr const char* switchedLine = "info [mic] the laptop's mic is now this computer's input";
constexpr const char* putBackLine = "info [mic] put this computer's previous input back";

// A built-in microphone as the default input, the virtual microphone, and a
// switcher whose delayed put-back runs on a queue whose timers follow a manual
// clock.
struct MicInputSwitcherFixture {
    // Members build on those above them: the scheduler takes the clock and the queue takes the
    // scheduler.
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    common::SerialQueue queue{"mic.input", scheduler};
    std::shared_ptr<SimSoundServer> hal = std::make_shared<SimSoundServer>();
    std::shared_ptr<platform::SimUserDefaults> defaults = std::make_shared<platform::SimUserDefaults>();
    SimSoundServer::DeviceID builtIn = hal->addDevice("BuiltIn");
    SimSoundServer::DeviceID bridge = hal->addDevice("korvel_microphone");
    std::shared_ptr<DefaultInputController> input;
    std::shared_ptr<MicInputSwitcher> switcher;
    Log::Capture log;

    MicInputSwitcherFixture() {
        hal->setDefaultInput(builtIn);
        input = std::make_shared<DefaultInputController>(
            std::make_shared<SoundServerDefaultInput>(hal, std::make_shared<vxl::SoundSourceLocator>(hal)),
            std::make_shared<UserDefaultsSavedInputStore>(defaults));
        switcher = std::make_shared<MicInputSwitcher>(input, MicInputSwitcher::runningOn(queue));
    }
    // Moves the clock and waits for what it made due on the queue.
    void advance(common::Duration by) {
        // A due timer hands its work to the queue, so a check made right after the clock moves
        // could come too early.
        clock.advance(by);
        common::waitForPosted(queue);
    }
    std::size_t switches() const {
        std::size_t n = 0;
        // Counts requests for the microphone, not changes of the default, so a needless repeat
        // request would show up here.
        for (auto d : hal->defaultInputRequests()) n += d == bridge ? 1 : 0;
        return n;
    }
};

TEST(MicInputSwitcher, SwitchesOnceWhenTheLaptopStartsSending) {
    MicInputSwitcherFixture f;
    EXPECT_TRUE(f.switcher->isEnabled());
    f.switcher->senderChanged(false);  // readyWaiting
    f.switcher->senderChanged(false);  // authenticating
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    f.switcher->senderChanged(true);  // buffering
    EXPECT_EQ(f.hal->defaultInput(), f.bridge);
    f.switcher->senderChanged(true);  // receiving
    EXPECT_EQ(f.switches(), 1u);
    EXPECT_EQ(f.log.count("the laptop's mic is now this computer's input"), 1u);
    EXPECT_TRUE(f.log.contains(switchedLine));
}

// The sound server restarts while the microphone is the default: with nobody
// sending the person's input is made the default at once, with one line,
// whether the server brought the microphone back as its default (what it
// saved) or not yet (it may a moment later); while the laptop sends, one
// that comes back with another default gets the microphone again.
TEST(MicInputSwitcher, ASoundServerThatRestartsGetsTheRightDefault) {
    struct Case {
        const char* name;
        bool sending;
        bool restoredMicrophone;  // the server came back with the microphone as its default
        bool microphoneAfter;
        std::size_t lines;  // put-back lines
    };
    const Case cases[] = {
        {"nobody sends, the microphone came back as default", false, true, false, 1},
        {"nobody sends, the server chose the person's input", false, false, false, 1},
        {"the laptop sends, the server chose another input", true, false, true, 0},
        {"the laptop sends, the microphone is the default", true, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicInputSwitcherFixture f;
        f.switcher->senderChanged(true);
        ASSERT_EQ(f.hal->defaultInput(), f.bridge);
        if (!c.sending) f.switcher->senderChanged(false);  // its put-back is 5 s away
        // Sets what the restarted server shows. The clock stands still, so a put-back line in
        // these rows comes from soundServerRestarted() and not from the pending timer.
        f.hal->setDefaultInput(c.restoredMicrophone ? f.bridge : f.builtIn);
        f.switcher->soundServerRestarted();
        EXPECT_EQ(f.hal->defaultInput(), c.microphoneAfter ? f.bridge : f.builtIn);
        // In the second row the person's input is already the default, yet one line is expected,
        // because the restore after a restart skips the check for the microphone.
        EXPECT_EQ(f.log.count("put this computer's previous input back"), c.lines);
        // Nothing is left to put back once nobody sends.
        if (!c.sending) EXPECT_FALSE(f.defaults->string("savedDefaultInputUID"));
    }
}

TEST(MicInputSwitcher, PutsThePreviousInputBackFiveSecondsAfterSendingStops) {
    MicInputSwitcherFixture f;
    f.switcher->senderChanged(true);
    f.switcher->senderChanged(false);
    // 4.9 s is just short of the delay; the further 100 ms reaches exactly 5 s.
    f.advance(4900ms);
    EXPECT_EQ(f.hal->defaultInput(), f.bridge);
    f.advance(100ms);
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    EXPECT_FALSE(f.defaults->string("savedDefaultInputUID"));
    EXPECT_TRUE(f.log.contains(putBackLine));
}

TEST(MicInputSwitcher, AnySenderReportWithinTheDelayCancelsThePutBack) {
    const struct {
        const char* name;
        bool report;  // the report that follows the stop within 5 s
    } cases[] = {{"sending resumed", true}, {"a repeated non-sending state", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicInputSwitcherFixture f;
        f.switcher->senderChanged(true);
        f.switcher->senderChanged(false);
        f.advance(3s);
        f.switcher->senderChanged(c.report);
        // The clock reaches 13 s, well past the first stop's 5 s. A resumed send finds the
        // microphone already default and asks for nothing; a repeated stop outdates the old
        // put-back without starting a new one, so the microphone stays in both rows.
        f.advance(10s);
        EXPECT_EQ(f.hal->defaultInput(), f.bridge);
        EXPECT_EQ(f.switches(), 1u);
        EXPECT_FALSE(f.log.contains(putBackLine));
    }
}

TEST(MicInputSwitcher, AnInputChosenMeanwhileStaysAndTheSavedOneIsForgotten) {
    MicInputSwitcherFixture f;
    const auto usb = f.hal->addDevice("USBHeadset");
    f.switcher->senderChanged(true);
    // The put-back five seconds after the stop sees that the microphone is no longer the default,
    // so it drops the saved input instead of restoring it.
    f.hal->setDefaultInput(usb);
    f.switcher->senderChanged(false);
    f.advance(5s);
    EXPECT_EQ(f.hal->defaultInput(), usb);
    EXPECT_FALSE(f.defaults->string("savedDefaultInputUID"));
    EXPECT_FALSE(f.log.contains(putBackLine));
}

TEST(MicInputSwitcher, TurningItOffPutsBackAtOnceAndOnSwitchesAtOnce) {
    MicInputSwitcherFixture f;
    f.switcher->senderChanged(true);
    f.switcher->setEnabled(false);
    EXPECT_FALSE(f.switcher->isEnabled());
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    // Off: sender changes leave the input alone.
    f.switcher->senderChanged(false);
    // Still recorded while off, which is why turning it on below switches at once.
    f.switcher->senderChanged(true);
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    f.switcher->setEnabled(true);
    EXPECT_EQ(f.hal->defaultInput(), f.bridge);
    // One request from the first send and one from turning it back on; the reports while off add
    // none.
    EXPECT_EQ(f.switches(), 2u);
}

TEST(MicInputSwitcher, TurningItOnWhileNobodySendsChangesNothing) {
    MicInputSwitcherFixture f;
    f.switcher->setEnabled(false);
    f.switcher->setEnabled(true);
    // The fixture's own setDefaultInput() does not count as a request, so an empty list means the
    // switcher asked for nothing.
    EXPECT_TRUE(f.hal->defaultInputRequests().empty());
}

TEST(MicInputSwitcher, ALeftoverSwitchIsPutBack) {
    MicInputSwitcherFixture f;
    // A stored UID together with the microphone as default is what a run that ended while switched
    // leaves behind.
    f.defaults->set("savedDefaultInputUID", std::string("BuiltIn"));
    f.hal->setDefaultInput(f.bridge);
    f.switcher->restoreLeftover();
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    EXPECT_TRUE(f.log.contains(putBackLine));
}

TEST(MicInputSwitcher, FailuresAreLoggedAsWarningsWithTheErrorText) {
    MicInputSwitcherFixture f;
    // With the microphone gone the switch fails, and the controller's message must follow the
    // switcher's own prefix.
    f.hal->removeDevice(f.bridge);
    f.switcher->senderChanged(true);
    EXPECT_TRUE(f.log.contains(
        "WARN [mic] could not make the laptop's mic this computer's input: Korvel Microphone isn't installed. Open Korvel "
        "Setup and click Install Microphone."));

    MicInputSwitcherFixture g;
    g.switcher->senderChanged(true);
    g.hal->removeDevice(g.builtIn);
    g.switcher->senderChanged(false);
    g.advance(5s);
    EXPECT_TRUE(g.log.contains(
        "WARN [mic] could not put this computer's previous input back: The saved input device is no longer available."));
    // restore() does not forget the input after a failure, so the UID is still stored.
    EXPECT_EQ(g.defaults->string("savedDefaultInputUID"), "BuiltIn");
}

// Notes the thread each put-back runs on.
class ThreadNoting final : public MicInputControlling {
public:
    // Forwards each call to the wrapped controller, so the switcher behaves as usual while the
    // thread name is picked up on the way.
    explicit ThreadNoting(std::shared_ptr<MicInputControlling> inner) : inner_(std::move(inner)) {}
    bool hasSavedInput() override { return inner_->hasSavedInput(); }
    common::StatusOr<bool> isMicrophoneDefault() override { return inner_->isMicrophoneDefault(); }
    common::Status useMicrophone() override { return inner_->useMicrophone(); }
    common::Status restoreSavedInput() override {
        restoredOn = common::currentThreadName();
        return inner_->restoreSavedInput();
    }
    void forgetSavedInput() override { inner_->forgetSavedInput(); }
    // Written on the queue's thread and read by the test after advance() has waited for that work.
    std::string restoredOn;

private:
    std::shared_ptr<MicInputControlling> inner_;
};

TEST(MicInputSwitcher, ThePutBackIsATimerOfTheQueueAndRunsThere) {
    MicInputSwitcherFixture f;
    auto noting = std::make_shared<ThreadNoting>(f.input);
    // A second switcher on the same queue; the fixture's own gets no reports, so the one pending
    // timer belongs to this one.
    auto switcher = std::make_shared<MicInputSwitcher>(noting, MicInputSwitcher::runningOn(f.queue));
    switcher->senderChanged(true);
    switcher->senderChanged(false);
    EXPECT_EQ(f.scheduler.pending(), 1u);  // a timer, not a sleeping thread
    f.advance(5s);
    EXPECT_EQ(noting->restoredOn, "mic.input");
    EXPECT_EQ(f.hal->defaultInput(), f.builtIn);
    EXPECT_EQ(f.scheduler.pending(), 0u);
}

TEST(MicInputSwitcher, APendingPutBackOfAGoneSwitcherDoesNothing) {
    MicInputSwitcherFixture f;
    f.switcher->senderChanged(true);
    f.switcher->senderChanged(false);
    // Drops the last owner while the put-back is pending. The closure holds the switcher weakly,
    // so the microphone stays the default.
    f.switcher.reset();
    f.advance(5s);
    EXPECT_EQ(f.hal->defaultInput(), f.bridge);
}

}  // namespace
}  // namespace tolvane
