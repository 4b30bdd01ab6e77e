/*
 * Runs a TrayFollower through tray, click, close and answer events and compares its whole screen
 * state with the expected one. The first test is a table: each case builds a follower and play()
 * feeds it the steps in order. The other two call the follower directly and follow the answer
 * through the user defaults, using several followers on one store to stand for successive starts
 * of the app.
 */
#include "TolvaneAppCore/TrayFollower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/sim/SimUserDefaults.h"

namespace tolvane {
namespace {

using Screen = TrayFollower::Screen;
constexpr Screen iconOnly{.icon = true, .panelBesideTray = true, .panelShown = false};
constexpr Screen iconAndPanel{.icon = true, .panelBesideTray = true, .panelShown = true};
constexpr Screen window{.icon = false, .panelBesideTray = false, .panelShown = true};
// No icon and no panel: in these runs it is reached only without a tray, once the answer is to
// keep running.
constexpr Screen nothing{.icon = false, .panelBesideTray = false, .panelShown = false};

// One event of a run and what is on screen after it.
struct Step {
    enum Kind { trayCame, trayWent, clicked, closed, keepRunning, quit, startedAgain } kind;
    Screen after;
    // For closed: what the close does.
    TrayFollower::OnClose onClose = TrayFollower::OnClose::hide;
};

// The follower carries its state from step to step, so a wrong step can make later ones fail too;
// the lowest step number in the output is the one to look at first.
void play(TrayFollower& f, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& s = steps[i];
        switch (s.kind) {
            case Step::trayCame: f.trayChanged(true); break;
            case Step::trayWent: f.trayChanged(false); break;
            case Step::clicked:
            // A click on the icon and a later start reach the follower through the same call, so
            // they differ only in name here.
            case Step::startedAgain: f.panelShown(true); break;
            // closing() changes the screen as well as returning what to do, so it is called once
            // per step and before the screen is compared.
            case Step::closed: EXPECT_EQ(f.closing(), s.onClose); break;
            case Step::keepRunning: f.answered(TrayFollower::Answer::keepRunning); break;
            // An answer to quit leaves the screen as it was, so the step after it still expects
            // the window.
            case Step::quit: f.answered(TrayFollower::Answer::quit); break;
        }
        EXPECT_EQ(f.screen(), s.after);
    }
}

TEST(TrayFollower, EventsAndWhatIsOnScreen) {
    using OnClose = TrayFollower::OnClose;
    struct Case {
        const char* name;
        bool trayAtStart;
        std::vector<Step> steps;
    };
    // In the first case the follower starts as a window with the panel shown; the tray adds the
    // icon and leaves panelShown true, so the close that follows has a panel to hide. In the last
    // case the kept answer is quit, yet the close hides, because closing() looks at the tray
    // before it looks at the answer.
    const std::vector<Case> cases = {
        {"a tray that comes after the app gets the icon",
         false,
         {{Step::trayCame, {.icon = true, .panelBesideTray = true, .panelShown = true}},
          {Step::closed, iconOnly, OnClose::hide},
          {Step::clicked, iconAndPanel}}},
        {"a tray that goes brings the panel forward as a window, and comes back",
         true,
         {{Step::trayWent, window}, {Step::trayCame, iconAndPanel}, {Step::closed, iconOnly, OnClose::hide},
          {Step::trayWent, window}}},
        {"a tray that flickers ends as it last was, reported once per change",
         true,
         {{Step::trayWent, window}, {Step::trayWent, window}, {Step::trayCame, iconAndPanel},
          {Step::trayCame, iconAndPanel}, {Step::trayWent, window}}},
        {"without a tray the first close asks; kept running, the next close hides at once",
         false,
         {{Step::closed, window, OnClose::ask}, {Step::keepRunning, nothing}, {Step::startedAgain, window},
          {Step::closed, nothing, OnClose::hide}}},
        {"without a tray, the answer to quit holds for later closes",
         false,
         {{Step::closed, window, OnClose::ask}, {Step::quit, window}, {Step::closed, window, OnClose::quit}}},
        {"the kept answer does not change closing beside a tray",
         false,
         {{Step::closed, window, OnClose::ask}, {Step::quit, window}, {Step::trayCame, iconAndPanel},
          {Step::closed, iconOnly, OnClose::hide}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case: with a shared one, the "keep" stored by the fourth case would
        // make the first close of the fifth hide instead of ask.
        TrayFollower f(c.trayAtStart, std::make_shared<platform::SimUserDefaults>());
        EXPECT_EQ(f.screen(), c.trayAtStart ? iconOnly : window);
        play(f, c.steps);
    }
}

TEST(TrayFollower, TheAnswerIsKeptForTheNextStart) {
    auto defaults = std::make_shared<platform::SimUserDefaults>();
    {
        // The inner scope ends this follower before the next one is made, so the answer can reach
        // that one only through the store.
        TrayFollower f(false, defaults);
        ASSERT_EQ(f.closing(), TrayFollower::OnClose::ask);
        f.answered(TrayFollower::Answer::keepRunning);
    }
    EXPECT_EQ(defaults->string(TrayFollower::closeKey), "keep");
    TrayFollower next(false, defaults);
    EXPECT_EQ(next.closing(), TrayFollower::OnClose::hide);
    // No defaults at all: it asks every time, and an answer holds for the run.
    TrayFollower without(false, nullptr);
    // With a null store kept() has nothing to read and gives no answer, so the close asks.
    EXPECT_EQ(without.closing(), TrayFollower::OnClose::ask);
    without.answered(TrayFollower::Answer::quit);
    EXPECT_EQ(without.closing(), TrayFollower::OnClose::quit);
}

// Settings shows the kept answer and changes it: to another answer, or
// back to asking at the next close.
TEST(TrayFollower, SettingsShowsAndChangesTheKeptAnswer) {
    auto defaults = std::make_shared<platform::SimUserDefaults>();
    TrayFollower f(false, defaults);
    EXPECT_EQ(f.kept(), std::nullopt);
    // Chosen in Settings, with the window on screen: it stays shown.
    f.keep(TrayFollower::Answer::keepRunning);
    // keep() changes the answer alone, while answered() below also hides the panel when there is
    // no tray.
    EXPECT_TRUE(f.screen().panelShown);
    f.answered(TrayFollower::Answer::keepRunning);
    EXPECT_EQ(f.kept(), TrayFollower::Answer::keepRunning);
    f.keep(TrayFollower::Answer::quit);
    EXPECT_EQ(defaults->string(TrayFollower::closeKey), "quit");
    EXPECT_EQ(f.closing(), TrayFollower::OnClose::quit);
    // Keeping no answer also counts as set for this run, and the key is removed, so both this
    // follower and a new one on the same store ask again.
    f.keep(std::nullopt);
    EXPECT_EQ(defaults->string(TrayFollower::closeKey), std::nullopt);
    EXPECT_EQ(f.closing(), TrayFollower::OnClose::ask);
    EXPECT_EQ(TrayFollower(false, defaults).kept(), std::nullopt);
    // A choice made in an earlier run shows.
    defaults->set(TrayFollower::closeKey, std::string("keep"));
    // A new follower is needed to see the stored value: f was already given an answer in this run,
    // and that wins over the store.
    EXPECT_EQ(TrayFollower(false, defaults).kept(), TrayFollower::Answer::keepRunning);
}

}  // namespace
}  // namespace tolvane
