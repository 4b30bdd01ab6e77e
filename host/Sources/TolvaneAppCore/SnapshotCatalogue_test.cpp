/*
 * Checks the sample states as plain data, without drawing anything: the filter and file names
 * first, then the setup samples, then the panel, pairing and session entries. Many checks pick an
 * entry by its index, so inserting or moving a sample means updating the indexes here too. The
 * panel and session lists are built from one shared `now`, which lets a start time be compared
 * exactly.
 */
#include "TolvaneAppCore/SnapshotCatalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvane::snapshots {
namespace {

TEST(SnapshotCatalogue, FilterAdmitsByLiteralSubstring) {
    struct Case {
        std::optional<std::string> only;
        const char* file;
        bool admitted;
    };
    const Case cases[] = {
        {std::nullopt, "menu-starting-light.png", true},
        {"pair-", "pair-code-dark.png", true},
        {"pair-", "setup-first-run-light.png", false},
        {"dark", "menu-setup-dark.png", true},
        {"dark", "menu-setup-light.png", false},
        {"Dark", "menu-setup-dark.png", false},
        {"", "menu-setup-dark.png", false},
    };
    // An absent filter and an empty one must give opposite answers. A plain substring search can't
    // do that alone, since every string contains "".
    for (const Case& c : cases) EXPECT_EQ(Filter{c.only}.admits(c.file), c.admitted) << c.file;
    // The prefix brings its own trailing dash, so fileName adds only the one before the look:
    // "setup-roamwise-" + "relay" + "-" + "dark" + ".png".
    EXPECT_EQ(fileName("setup-roamwise-", "relay", looks()[1].name), "setup-roamwise-relay-dark.png");
    EXPECT_STREQ(looks()[0].name, "light");
}

TEST(SnapshotCatalogue, SetupSamples) {
    const auto samples = setupSamples();
    ASSERT_EQ(samples.size(), 9u);
    EXPECT_EQ(samples[0].name, "first-run");
    // Every picture, input and sound-server state is drawn somewhere.
    std::set<PictureSource> pictures;
    std::set<InputPath> inputs;
    std::set<SoundTools> sounds;
    for (const auto& sample : samples) {
        pictures.insert(sample.state.picture);
        inputs.insert(sample.state.input);
        // Both the check result and its sound field may be absent, so each is tested before it is
        // read; such samples add nothing to the set.
        if (sample.state.checks && sample.state.checks->sound) sounds.insert(*sample.state.checks->sound);
    }
    // The sets drop duplicates, so their sizes count distinct values. A value added to one of
    // these enums needs a sample and a higher count here.
    EXPECT_EQ(pictures.size(), 4u);
    EXPECT_EQ(inputs.size(), 6u);
    EXPECT_EQ(sounds.size(), 3u);
    // "checking" has no check result at all; "mixed" has one with absent fields.
    EXPECT_FALSE(samples[3].state.checks.has_value());
    ASSERT_TRUE(samples[1].state.checks.has_value());
    EXPECT_FALSE(samples[1].state.checks->wakeForNetwork.has_value());
    EXPECT_FALSE(samples[1].keepAwake);
    EXPECT_EQ(samples[4].working, AdminAction::input);
    ASSERT_TRUE(samples[5].problem.has_value());
    EXPECT_EQ(samples[5].problem->action, AdminAction::firewall);
    EXPECT_FALSE(samples[5].problem->problem.summary.empty());
    EXPECT_EQ(samples[2].state.micName, "Korvel Microphone");
}

TEST(SnapshotCatalogue, PanelPairAndSessionEntries) {
    const auto now = std::chrono::system_clock::now();
    const auto panel = panelEntries(now);
    ASSERT_EQ(panel.size(), 17u);
    std::set<std::string> names;
    for (const auto& e : panel) names.insert(e.name);
    // Names go into the file names, so two entries with the same name and prefix would be given
    // the same file.
    EXPECT_EQ(names.size(), panel.size());
    // The first-seconds status has a start but no rates yet.
    const auto& first = panel[5];
    EXPECT_EQ(first.name, "streaming-first-seconds");
    ASSERT_TRUE(first.preview.status.has_value());
    EXPECT_EQ(first.preview.status->since, now);
    EXPECT_FALSE(first.preview.status->fps.has_value());
    // A count of 0 is not the same as no count: an absent one would leave the base's 2 in place.
    EXPECT_EQ(panel[2].pairedCount, 0);
    ASSERT_TRUE(panel[10].preview.loginWindowProblem.has_value());
    EXPECT_TRUE(panel[10].preview.loginWindowProblem->has_value());
    // value_or turns a missing message into "", where find returns npos, so the check fails
    // instead of reading an empty optional.
    EXPECT_NE(panel[6].preview.startupError->value_or("").find("47998"), std::string::npos);
    // Remote access on without an account.
    EXPECT_EQ(panel[16].name, "roamwise-sign-in");
    ASSERT_TRUE(panel[16].preview.roamwiseAccount.has_value());
    EXPECT_FALSE((*panel[16].preview.roamwiseAccount)->signedIn);

    const auto pair = pairEntries();
    ASSERT_EQ(pair.size(), 6u);
    EXPECT_NE(std::string(pairCodes[0]), pairCodes[1]);
    EXPECT_FALSE(pair[2].code.has_value());
    EXPECT_EQ(pair[2].pairedName, "surface7");
    // A long name without a space to break at.
    ASSERT_TRUE(pair[3].pairedName.has_value());
    EXPECT_EQ(pair[3].pairedName->find(' '), std::string::npos);
    EXPECT_GT(pair[3].pairedName->size(), 40u);

    const auto sessions = sampleSessions(now);
    ASSERT_EQ(sessions.size(), 5u);
    EXPECT_EQ(sessions[2].length(), 42);
    EXPECT_EQ(sessions[2].endReason, "dropped");
    EXPECT_EQ(sessions[4].fps, 120);
    EXPECT_EQ(sessions[0].display, "2304x1536 @60");
    EXPECT_EQ(sessionsEntries()[1].height, 420);
}

}  // namespace
}  // namespace tolvane::snapshots
