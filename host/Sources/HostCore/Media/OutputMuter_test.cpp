/*
 * Runs the muter against simulated output devices and a record file in a temporary folder. The
 * fixture posts work through begin() or a change of default and waits for the sequence to drain,
 * so a test can check device state, record, log and problems right after each step. The devices
 * keep a list of mute and unmute calls, which shows their order and that nothing extra happened.
 * Later tests cover refused saves, mutes and listeners, a second thread changing the default, and
 * the repair after a crash.
 */
#include "HostCore/Media/OutputMuter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "HostCore/Core/HostProblems.h"
#include "Platform/sim/SimOutputDevices.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using platform::SimOutputDevices;

// The muter is declared last and so destroyed first, while the problems registry it refers to
// still exists.
struct OutputMuterFixture {
    common::testing::TempDir dir;
    std::shared_ptr<SimOutputDevices> devices = std::make_shared<SimOutputDevices>();
    HostProblems problems;
    fs::path record = dir / "muted-outputs.json";
    std::shared_ptr<OutputMuter> muter;

    // A test passes its own path to make saving the record fail; otherwise the record lies in the
    // fixture's folder.
    explicit OutputMuterFixture(std::optional<fs::path> recordFile = std::nullopt) {
        if (recordFile) record = *recordFile;
        devices->addDevice("spk", "Speakers", false);
        devices->addDevice("hdp", "Headphones", false);
        devices->setDefault("spk");
        muter = std::make_shared<OutputMuter>(devices, record, problems);
    }
    // begin() and the default-output changes are taken on the muter's
    // sequence: waits until what was asked so far is done.
    void begin() {
        muter->begin();
        settle();
    }
    // The change reaches the muter as a task posted by its listener, so the effect can be checked
    // only after settle().
    void setDefault(const std::string& uid) {
        devices->setDefault(uid);
        settle();
    }
    void settle() { common::waitForPosted(muter->sequence()); }
    // None means that no record could be read, which a comparison with a JSON value reports as
    // unequal.
    std::optional<nlohmann::json> recorded() const {
        const auto text = common::readTextFile(record);
        if (!text) return std::nullopt;
        return nlohmann::json::parse(*text);
    }
    // Returns void because ASSERT_TRUE leaves the function with a plain return on failure.
    void writeRecord(const std::string& text) const {
        ASSERT_TRUE(common::writeFile(record, common::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                text.size())));
    }
};

TEST(OutputMuter, RecordsThenMutesTheDefaultAndRestoreUnmutesIt) {
    OutputMuterFixture f;
    Log::Capture log;
    f.begin();
    EXPECT_EQ(f.devices->listenerCount(), 1u);
    EXPECT_EQ(f.devices->muted("spk"), true);
    EXPECT_EQ(f.recorded(), nlohmann::json({{"spk", false}}));
    // Compares the raw text as well: the file holds compact JSON with nothing around it.
    EXPECT_EQ(common::readTextFile(f.record), R"({"spk":false})");
    struct stat st {};
    ASSERT_EQ(::stat(f.record.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions that the muter passes to
    // AtomicFile::write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.contains("info [audio] muted this computer's Speakers for the session"));

    f.muter->restore();
    EXPECT_EQ(f.devices->muted("spk"), false);
    EXPECT_FALSE(fs::exists(f.record));
    EXPECT_EQ(f.devices->changes(), (std::vector<std::string>{"mute spk", "unmute spk"}));
    EXPECT_TRUE(log.contains("info [audio] this computer's own sound is back on"));
    EXPECT_EQ(f.devices->listenerCount(), 0u);
}

TEST(OutputMuter, AnOutputMutedAlreadyStaysMuted) {
    OutputMuterFixture f;
    // Adds the fixture's speakers again, this time muted from the start.
    f.devices->addDevice("spk", "Speakers", true);
    Log::Capture log;
    f.begin();
    EXPECT_EQ(f.recorded(), nlohmann::json({{"spk", true}}));
    EXPECT_TRUE(log.contains("info [audio] this computer's Speakers was already muted; leaving it that way"));
    f.muter->restore();
    EXPECT_EQ(f.devices->muted("spk"), true);
    // The muter makes no mute call for such an output, neither at the start nor at the end.
    EXPECT_TRUE(f.devices->changes().empty());
    EXPECT_FALSE(fs::exists(f.record));
    // The closing line appears only when at least one output was unmuted.
    EXPECT_EQ(log.count("back on"), 0u);
}

TEST(OutputMuter, FollowsDefaultOutputChangesUntilRestored) {
    OutputMuterFixture f;
    f.devices->addDevice("tv", "TV", false);
    f.begin();
    f.setDefault("hdp");
    EXPECT_EQ(f.devices->muted("hdp"), true);
    EXPECT_EQ(f.recorded(), nlohmann::json({{"spk", false}, {"hdp", false}}));
    f.setDefault("spk");  // handled already
    // Going back to spk adds no third entry, because its UID is already in touched_.
    EXPECT_EQ(f.devices->changes(), (std::vector<std::string>{"mute spk", "mute hdp"}));

    f.muter->restore();
    EXPECT_EQ(f.devices->muted("spk"), false);
    EXPECT_EQ(f.devices->muted("hdp"), false);
    // The listener is gone after restore(), so this change starts no work and tv keeps its state.
    f.setDefault("tv");
    EXPECT_EQ(f.devices->muted("tv"), false);
    EXPECT_EQ(f.devices->listenerCount(), 0u);

    // The next session starts with nothing touched.
    f.setDefault("spk");
    f.begin();
    EXPECT_EQ(f.devices->muted("spk"), true);
    EXPECT_EQ(f.recorded(), nlohmann::json({{"spk", false}}));
    f.muter->restore();
}

TEST(OutputMuter, AnOutputWithoutMuteControlKeepsPlayingAndIsNotRecorded) {
    OutputMuterFixture f;
    // An empty mute state stands for a device without a mute control.
    f.devices->addDevice("hdmi", "HDMI", std::nullopt);
    f.setDefault("hdmi");
    Log::Capture log;
    f.begin();
    const char* warning = "WARN [audio] this computer's output HDMI has no mute control; it keeps playing during the session";
    EXPECT_TRUE(log.contains(warning));
    // muteDefault() returns on this path before it builds a record.
    EXPECT_FALSE(fs::exists(f.record));
    // Each time it becomes the default again, the warning comes again.
    f.setDefault("spk");
    f.setDefault("hdmi");
    // One warning comes from begin() and one from the return to hdmi, since an output that can't
    // be muted never enters touched_.
    EXPECT_EQ(log.count("has no mute control"), 2u);
    f.muter->restore();
    EXPECT_EQ(f.devices->changes(), (std::vector<std::string>{"mute spk", "unmute spk"}));
}

TEST(OutputMuter, BeginTwiceAndRestoreWithoutBeginDoNothing) {
    OutputMuterFixture f;
    // A record left by an earlier run must survive a restore() that has no session to end;
    // removing it would lose what restoreLeftovers() needs.
    f.writeRecord(R"({"old":false})");
    f.muter->restore();
    EXPECT_TRUE(fs::exists(f.record));
    EXPECT_TRUE(f.devices->changes().empty());

    f.begin();
    // A second pass would register another listener and lose the ID of the first.
    f.begin();
    EXPECT_EQ(f.devices->listenerCount(), 1u);
    f.muter->restore();
    f.muter->restore();
    EXPECT_EQ(f.devices->changes(), (std::vector<std::string>{"mute spk", "unmute spk"}));
}

TEST(OutputMuter, ARecordThatCannotBeSavedLeavesTheOutputPlayingAndIsAProblem) {
    // reasonPart is only a piece of the expected reason, as the rest of the text comes from the
    // system or the JSON library.
    struct Case {
        const char* name;
        std::string uid;
        bool missingFolder;
        std::string reasonPart;
    };
    const Case cases[] = {
        {"the folder is missing", "spk", true, "No such file or directory"},
        {"the UID is not text", "spk\xff", false, "UTF-8"},
    };
    for (const auto& c : cases) {
        common::testing::TempDir scratch;
        // The folder "gone" is never created, so the write itself fails. In the other case the
        // path is good, but the byte 0xff cannot occur in UTF-8 and serializing throws before any
        // file is written.
        OutputMuterFixture f(c.missingFolder ? std::optional<fs::path>(scratch / "gone/muted-outputs.json") : std::nullopt);
        f.devices->addDevice(c.uid, "Speakers", false);
        f.setDefault(c.uid);
        Log::Capture log;
        f.begin();
        EXPECT_EQ(f.devices->muted(c.uid), false) << c.name;
        EXPECT_FALSE(fs::exists(f.record)) << c.name;
        const auto error = f.problems.error(OutputMuter::problemKey);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), HostError::Kind::saveFailed);
        EXPECT_EQ(error->whatValue(), "the list of muted outputs");
        EXPECT_EQ(error->path(), f.record.string());
        EXPECT_NE(error->reason().find(c.reasonPart), std::string::npos) << c.name << ": " << error->reason();
        EXPECT_TRUE(log.contains("ERROR [audio] " + error->errorDescription() +
                                 " Sound keeps playing on this computer's Speakers during the session."))
            << c.name;
        // Not touched: it is tried again when it becomes the default again.
        f.setDefault("hdp");
        f.setDefault(c.uid);
        // One line comes from begin() and one from the return to this output. The count names the
        // Speakers because with the folder missing the headphones in between fail to save too.
        EXPECT_EQ(log.count("Sound keeps playing on this computer's Speakers"), 2u) << c.name;

        f.muter->restore();
        // restore() clears the problem even though no output was muted in this session.
        EXPECT_FALSE(f.problems.error(OutputMuter::problemKey)) << c.name;
    }
}

TEST(OutputMuter, AFailedUnmuteIsLoggedAndTheOthersStillUnmuted) {
    OutputMuterFixture f;
    f.begin();
    f.setDefault("hdp");
    // Refused only after both outputs are muted, so it is the unmuting that fails.
    f.devices->refuseMuting("spk", 560947818);
    Log::Capture log;
    f.muter->restore();
    // The muter itself logs no such line; it comes from the device layer, and the loop goes on to
    // the next UID. The number is the status given to refuseMuting() above.
    EXPECT_TRUE(log.contains("WARN [audio] could not unmute spk: 560947818"));
    EXPECT_EQ(f.devices->muted("spk"), true);
    EXPECT_EQ(f.devices->muted("hdp"), false);
    EXPECT_FALSE(fs::exists(f.record));
}

TEST(OutputMuter, WithoutAListenerOnlyTheFirstDefaultIsMuted) {
    OutputMuterFixture f;
    // begin() still mutes the current default, since it does that before it asks for a listener.
    f.devices->refuseListeners(true);
    f.begin();
    f.setDefault("hdp");
    EXPECT_EQ(f.devices->muted("spk"), true);
    EXPECT_EQ(f.devices->muted("hdp"), false);
    f.muter->restore();
    EXPECT_EQ(f.devices->muted("spk"), false);
}

TEST(OutputMuter, DroppingAnActiveMuterRemovesItsListener) {
    OutputMuterFixture f;
    f.begin();
    EXPECT_EQ(f.devices->listenerCount(), 1u);
    // begin() has waited for its task, so this drops the last owner and the destructor runs here.
    f.muter.reset();
    EXPECT_EQ(f.devices->listenerCount(), 0u);
    // Called on the devices directly: the fixture's setDefault() would go through the muter that
    // was just released.
    f.devices->setDefault("hdp");
    EXPECT_EQ(f.devices->muted("hdp"), false);
}

TEST(OutputMuter, DefaultChangesFromAnotherThreadMeetSessionsInOrder) {
    // The device layer reports changes from its own thread while sessions
    // begin and restore: whatever the interleaving, every restore() leaves
    // nothing muted, and nothing is muted after it.
    OutputMuterFixture f;
    f.devices->addDevice("tv", "TV", false);
    std::atomic<bool> done{false};
    std::thread deviceLayer([&] {
        const char* outputs[] = {"spk", "hdp", "tv"};
        // Cycles through the three outputs without pause until the main thread sets the flag.
        for (int i = 0; !done; ++i) {
            f.devices->setDefault(std::string(outputs[i % 3]));
            std::this_thread::yield();
        }
    });
    for (int session = 0; session < 50; ++session) {
        f.muter->begin();
        // restore() returns only after its task has run, so the checks below need no settle() even
        // while the other thread keeps changing the default.
        f.muter->restore();
        for (const char* uid : {"spk", "hdp", "tv"}) EXPECT_EQ(f.devices->muted(uid), false) << uid;
        // Both tasks of a session have run by now, so each listener that was added has been
        // removed again.
        EXPECT_EQ(f.devices->listenerCount(), 0u);
    }
    done = true;
    deviceLayer.join();
    // With the thread joined no new changes arrive. This drains the tasks it left behind, which
    // must find the muter inactive and mute nothing.
    f.settle();
    for (const char* uid : {"spk", "hdp", "tv"}) EXPECT_EQ(f.devices->muted(uid), false) << uid;
    EXPECT_FALSE(fs::exists(f.record));
}

TEST(OutputMuter, RestoreLeftovers) {
    // Each case gives the record's text and the mute calls, log line and file state expected after
    // it. Calls are listed in UID order, since the record is read into a sorted map: "unmute gone"
    // comes before "unmute spk".
    struct Case {
        const char* name;
        std::optional<std::string> record;  // none: no file
        std::vector<std::string> changes;
        std::optional<std::string> line;  // with "<path>" for the record's path
        bool fileStays;
    };
    const Case cases[] = {
        {"muted by the host: unmuted; muted before: left alone",
         R"({"spk":false,"hdp":true})",
         {"unmute spk"},
         "info [audio] unmuted 1 output(s) left muted by an earlier session",
         false},
        {"an output that is gone is skipped and still counted",
         R"({"spk":false,"gone":false})",
         {"unmute gone", "unmute spk"},
         "info [audio] unmuted 2 output(s) left muted by an earlier session",
         false},
        {"a list is not a record",
         R"(["spk"])",
         {},
         "ERROR [audio] <path> isn't a list of outputs; removing it. Check this computer's sound output in the desktop's sound settings.",
         false},
        {"values must be booleans",
         R"({"spk":0})",
         {},
         "ERROR [audio] <path> isn't a list of outputs; removing it. Check this computer's sound output in the desktop's sound settings.",
         false},
        {"no record: nothing to do", std::nullopt, {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        OutputMuterFixture f;
        // Both outputs start muted, as a crashed session would leave them, so a wrong or missing
        // unmute shows in changes().
        f.devices->addDevice("spk", "Speakers", true);
        f.devices->addDevice("hdp", "Headphones", true);
        if (c.record) f.writeRecord(*c.record);
        Log::Capture log;
        // Runs on this thread and not on the muter's sequence, so there is nothing to wait for.
        f.muter->restoreLeftovers();
        EXPECT_EQ(f.devices->changes(), c.changes) << c.name;
        EXPECT_EQ(fs::exists(f.record), c.fileStays) << c.name;
        if (c.line) {
            std::string line = *c.line;
            // The record's path differs from run to run, so the six characters of the placeholder
            // are replaced by the real one.
            if (const auto at = line.find("<path>"); at != std::string::npos) line.replace(at, 6, f.record.string());
            EXPECT_TRUE(log.contains(line)) << c.name;
        } else {
            // Without an expected line the start must be silent: a missing record is the normal
            // case.
            EXPECT_EQ(log.count("[audio]"), 0u) << c.name;
        }
    }
}

TEST(OutputMuter, AnUnreadableRecordStaysForTheNextStart) {
    OutputMuterFixture f;
    fs::create_directory(f.record);  // reading a folder fails
    Log::Capture log;
    f.muter->restoreLeftovers();
    EXPECT_TRUE(log.contains("ERROR [audio] couldn't read " + f.record.string() +
                             " to unmute what an earlier session muted: Is a directory"));
    // The failure is neither a missing file nor one over the size limit, so the muter returns
    // before removeRecord().
    EXPECT_TRUE(fs::exists(f.record));
    EXPECT_TRUE(f.devices->changes().empty());
}

TEST(OutputMuter, ACrashedSessionIsRepairedByTheNextStart) {
    OutputMuterFixture f;
    // Muted before the session, so the record ends up with true for hdp and false for spk.
    f.devices->addDevice("hdp", "Headphones", true);
    f.begin();
    f.setDefault("hdp");
    // The destructor only removes the listener. Muted outputs and the record stay as they are,
    // just as after a crash.
    f.muter.reset();  // the process ends without restore()
    EXPECT_EQ(f.devices->muted("spk"), true);

    // A second muter on the same devices and record plays the next run; it knows of the earlier
    // session only through the file.
    auto next = std::make_shared<OutputMuter>(f.devices, f.record, f.problems);
    next->restoreLeftovers();
    EXPECT_EQ(f.devices->muted("spk"), false);
    // Recorded as true, so the repair leaves it muted although the crashed session had come across
    // it.
    EXPECT_EQ(f.devices->muted("hdp"), true);
    EXPECT_FALSE(fs::exists(f.record));
}

}  // namespace
}  // namespace tolvane
