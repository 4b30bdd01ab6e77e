/*
 * Exercises the host's saved state against real files in temporary folders. The HostState tests
 * build a state, change it through its public calls and then compare the memory, the file bytes,
 * the captured log and the reported problems. A second state on the same folder stands for a
 * restart. The last test damages one file at a time in a copy of a good folder and opens HostState
 * and then ServerIdentity on it, once writable and once read-only. Manual clocks supply fixed
 * pairing times where the tests compare dates.
 */
#include "HostCore/Core/HostState.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "HostCore/Core/CertError.h"
#include "HostCore/Core/HostProblems.h"
#include "HostCore/Core/ServerIdentity.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using common::Bytes;
using common::testing::TempDir;
using namespace std::chrono_literals;
using Client = HostState::PairedClient;

// 8-4-4-4-12 upper-case hex digits.
bool isUpperUUID(const std::string& text) {
    // 32 digits and 4 dashes make 36 characters.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 8+1+4 = 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}
// 64 lower-case hex characters, the length of a real fingerprint; they differ from each other, so
// none replaces another in the list.
const std::string kFP1(64, 'a');
const std::string kFP2(64, 'b');
const std::string kFP3(64, 'c');

// 2025-01-31T08:15:00Z and a bit.
const common::WallTime kJan31 = common::WallTime(1738311300s) + 700ms;

Bytes contents(const fs::path& p) {
    // A missing file reads as empty bytes, which lets the tests compare before and after without
    // treating absence separately. Where absence itself matters they ask fs::exists.
    return common::readFile(p).value_or(Bytes{});
}
std::string text(const fs::path& p) {
    return common::toString(contents(p));
}
void put(const fs::path& p, std::string_view data) {
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_TRUE(common::writeFile(p, common::view(data), 0600));
}

unsigned hostStateModeOf(const fs::path& p) {
    struct stat st {};
    // The mask keeps the permission, set-id and sticky bits and drops the file type. A path that
    // can't be examined gives 0, which matches none of the expected modes.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(HostState, UniqueIDIsMadeOnceAndReadTrimmed) {
    TempDir tmp;
    // Neither level exists, so construction has to make the parent as well; both modes are checked
    // below.
    const fs::path dir = tmp / "a" / "b";
    HostProblems problems;
    std::string made;
    {
        const HostState state(dir, std::nullopt, false, problems);
        made = state.uniqueID();
        EXPECT_TRUE(isUpperUUID(made)) << made;
        EXPECT_EQ(text(dir / "uniqueid"), made);  // no line end
        EXPECT_EQ(state.directory(), dir);
    }
    EXPECT_EQ(hostStateModeOf(dir), 0700u);
    EXPECT_EQ(hostStateModeOf(tmp / "a"), 0700u);
    // Opening the folder again, writable or read-only, must find the stored identifier and not
    // make another one.
    EXPECT_EQ(HostState(dir, std::nullopt, false, problems).uniqueID(), made);
    EXPECT_EQ(HostState(dir, std::nullopt, true, problems).uniqueID(), made);

    // An existing folder keeps its mode.
    fs::permissions(dir, fs::perms(0750));
    HostState again(dir, std::nullopt, false, problems);
    EXPECT_EQ(hostStateModeOf(dir), 0750u);

    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: missing
        bool readOnly;
        std::optional<std::string> expected;  // none: a new UUID (writable) or an error (read-only)
    };
    const Case cases[] = {
        {"trailing line feed and blanks", "  host-1 \n\n", false, "host-1"},
        {"any form is taken", "not a uuid at all", true, "not a uuid at all"},
        {"inner blanks stay", "\tA B\r\n", true, "A B"},
        {"only white space", " \n\t", false, std::nullopt},
        {"only white space, read-only", " \n\t", true, std::nullopt},
        {"not UTF-8", "\xff\xfe\x01junk", false, std::nullopt},
        {"not UTF-8, read-only", "\xff\xfe\x01junk", true, std::nullopt},
        {"missing", std::nullopt, false, std::nullopt},
        {"missing, read-only", std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        if (c.file) put(d / "uniqueid", *c.file);
        // Taken before construction, to show afterwards that a usable file, or any file in a
        // read-only state, was left untouched.
        const Bytes before = contents(d / "uniqueid");
        if (c.expected) {
            EXPECT_EQ(HostState(d.path(), std::nullopt, c.readOnly, problems).uniqueID(), *c.expected);
            // Trimming affects only the value in memory: a file holding blanks around "host-1"
            // keeps them.
            EXPECT_EQ(contents(d / "uniqueid"), before);
        } else if (!c.readOnly) {
            const HostState state(d.path(), std::nullopt, false, problems);
            EXPECT_TRUE(isUpperUUID(state.uniqueID()));
            EXPECT_EQ(text(d / "uniqueid"), state.uniqueID());
        } else {
            // EXPECT_THROW would not give access to the exception, whose path and code are checked
            // here.
            try {
                HostState state(d.path(), std::nullopt, true, problems);
                ADD_FAILURE() << "no error";
            } catch (const fs::filesystem_error& e) {
                EXPECT_EQ(e.path1(), d / "uniqueid");
                // Blank and non-UTF-8 files give the same code as a missing one, since all three
                // leave the identifier empty.
                EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            }
            EXPECT_EQ(contents(d / "uniqueid"), before);
        }
    }
    // Identifier trouble is handled by replacing the file or by throwing, and never appears in the
    // list of problems.
    EXPECT_TRUE(problems.current().empty());
}

TEST(HostState, AStateFolderThatCannotBeMadeFailsConstruction) {
    TempDir tmp;
    put(tmp / "file", "x");
    HostProblems problems;
    // The parent is a plain file: stat fails on the child, the recursion reaches "file" and throws
    // because it isn't a folder.
    EXPECT_THROW(HostState(tmp / "file" / "state", std::nullopt, false, problems), fs::filesystem_error);
    // Here the path itself exists but is a file, so the first stat already leads to the exception.
    EXPECT_THROW(HostState(tmp / "file", std::nullopt, false, problems), fs::filesystem_error);
}

TEST(HostState, PairedListRoundTripsThroughTheFile) {
    TempDir dir;
    HostProblems problems;
    // Starts 0.7 s past the full second, so the test also shows that fractions are dropped in the
    // file.
    common::ManualClock clock(kJan31);
    {
        HostState state(dir.path(), std::nullopt, false, problems, clock);
        int changes = 0;
        state.setOnPairedChange([&] { ++changes; });
        state.addPaired("client-1", kFP1, "Work laptop");
        // 08:15:00.7 plus 90 s is 08:16:30.7, stored as 08:16:30.
        clock.advance(90s);
        state.addPaired("client-2", kFP2, std::nullopt);
        EXPECT_EQ(changes, 2);
        EXPECT_EQ(state.lastSaveError(), std::nullopt);
        EXPECT_TRUE(state.isPaired(kFP1));
        // The same letters in upper case must not match, as fingerprints are compared byte for
        // byte.
        EXPECT_FALSE(state.isPaired(std::string(64, 'A')));  // case-sensitive
        EXPECT_TRUE(state.isPairedUniqueID("client-2"));
        EXPECT_FALSE(state.isPairedUniqueID("client-3"));
        EXPECT_EQ(state.name(kFP1), "Work laptop");
        EXPECT_EQ(state.name(kFP2), std::nullopt);
        EXPECT_EQ(state.pairedCount(), 2u);
    }
    EXPECT_EQ(hostStateModeOf(dir / "paired.json"), 0600u);

    const auto json = nlohmann::json::parse(text(dir / "paired.json"));
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["uniqueID"], "client-1");
    EXPECT_EQ(json[0]["certFingerprint"], kFP1);
    EXPECT_EQ(json[0]["pairedAt"], "2025-01-31T08:15:00Z");
    EXPECT_EQ(json[0]["name"], "Work laptop");
    EXPECT_EQ(json[1]["pairedAt"], "2025-01-31T08:16:30Z");
    // An absent name leaves no key at all, not a null.
    EXPECT_FALSE(json[1].contains("name"));
    EXPECT_NE(text(dir / "paired.json").find("\n  "), std::string::npos);  // pretty-printed

    const HostState reloaded(dir.path(), std::nullopt, false, problems);
    // The times lack the 0.7 s that the first state held in memory, because the reloaded values
    // come from whole-second text.
    const std::vector<Client> expected = {
        {"client-1", kFP1, common::WallTime(1738311300s), "Work laptop"},
        {"client-2", kFP2, common::WallTime(1738311390s), std::nullopt},
    };
    EXPECT_EQ(reloaded.pairedClients(), expected);
    EXPECT_TRUE(problems.current().empty());
}

TEST(HostState, ChangesToTheList) {
    TempDir dir;
    HostProblems problems;
    common::ManualClock clock(kJan31);
    HostState state(dir.path(), std::nullopt, false, problems, clock);
    int changes = 0;
    state.setOnPairedChange([&] { ++changes; });
    state.addPaired("laptop", kFP1, "old");
    state.addPaired("phone", kFP2, std::nullopt);
    // The identifier repeats but the certificate differs, so this adds a second "laptop" entry and
    // replaces nothing.
    state.addPaired("laptop", kFP3, std::nullopt);

    // The same certificate again under another identifier replaces its entry,
    // which moves to the end.
    clock.advance(1h);
    state.addPaired("renamed", kFP1, "new");
    auto list = state.pairedClients();
    // Three after four additions, as the repeated certificate replaced its old entry. The order is
    // now kFP2, kFP3, kFP1.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].certFingerprint, kFP2);
    EXPECT_EQ(list[2], (Client{"renamed", kFP1, clock.wallNow(), "new"}));

    // Every entry with the identifier goes.
    state.removePaired("laptop");
    list = state.pairedClients();
    // With the kFP1 entry renamed, only the kFP3 entry still carried the identifier, and "phone"
    // and "renamed" keep their order.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].uniqueID, "phone");
    EXPECT_EQ(list[1].uniqueID, "renamed");

    // Removing an unknown identifier still saves and reports the change.
    fs::remove(dir / "paired.json");
    state.removePaired("nobody");
    EXPECT_EQ(HostState::decode(text(dir / "paired.json")).value_or(std::vector<Client>{}).size(), 2u);

    state.removeAllPaired();
    EXPECT_EQ(state.pairedCount(), 0u);
    // An emptied list is stored as a valid empty array, which decodes to an empty vector and not
    // to nothing.
    EXPECT_EQ(HostState::decode(text(dir / "paired.json")), std::vector<Client>{});
    // Four additions, two removals by identifier and the final clearing make 7, counting the
    // removal that matched no entry.
    EXPECT_EQ(changes, 7);
}

TEST(HostState, DecodingRules) {
    // The braces are left out so that a case can add members or cut the text short.
    const std::string entry = R"("uniqueID": "u", "certFingerprint": "f", "pairedAt": "2025-01-31T08:15:00Z")";
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::size_t> count;  // none: invalid
    };
    // The rules are strict for the known keys and lenient elsewhere: extra keys and a null name
    // pass, while one bad element refuses the whole list.
    const Case cases[] = {
        {"empty list", "[]", 0},
        {"one entry", "[{" + entry + "}]", 1},
        {"any layout, extra keys", "[ {\"extra\": [1,2], " + entry + ", \"name\": null}, {" + entry + "} ]", 2},
        {"name present", "[{" + entry + ", \"name\": \"Desk\"}]", 1},
        {"name not a string", "[{" + entry + ", \"name\": 5}]", std::nullopt},
        {"no pairedAt in one entry", "[{" + entry + "}, {\"uniqueID\": \"u\", \"certFingerprint\": \"f\"}]",
         std::nullopt},
        {"pairedAt a number", R"([{"uniqueID": "u", "certFingerprint": "f", "pairedAt": 760000000}])", std::nullopt},
        {"fractional seconds", R"([{"uniqueID": "u", "certFingerprint": "f", "pairedAt": "2025-01-31T08:15:00.5Z"}])",
         std::nullopt},
        {"zone offset", R"([{"uniqueID": "u", "certFingerprint": "f", "pairedAt": "2025-01-31T08:15:00+01:00"}])",
         std::nullopt},
        {"no such day", R"([{"uniqueID": "u", "certFingerprint": "f", "pairedAt": "2025-02-30T08:15:00Z"}])",
         std::nullopt},
        {"hour 24", R"([{"uniqueID": "u", "certFingerprint": "f", "pairedAt": "2025-01-31T24:00:00Z"}])", std::nullopt},
        {"uniqueID a number", R"([{"uniqueID": 7, "certFingerprint": "f", "pairedAt": "2025-01-31T08:15:00Z"}])",
         std::nullopt},
        {"element not an object", "[{" + entry + "}, 3]", std::nullopt},
        {"not a list", "{" + entry + "}", std::nullopt},
        {"truncated", "[{" + entry, std::nullopt},
        {"not UTF-8", "[{\"uniqueID\": \"\xff\", \"certFingerprint\": \"f\", \"pairedAt\": \"2025-01-31T08:15:00Z\"}]",
         std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = HostState::decode(c.json);
        // Stops the test on a mismatch, so the count below is read only when the case has one.
        ASSERT_EQ(list.has_value(), c.count.has_value());
        if (list) {
            EXPECT_EQ(list->size(), *c.count);
        }
    }
    const auto named = HostState::decode("[{" + entry + ", \"name\": \"Desk\"}]");
    ASSERT_TRUE(named);
    EXPECT_EQ((*named)[0], (Client{"u", "f", common::WallTime(1738311300s), "Desk"}));
}

TEST(HostState, AnInvalidListIsKeptAsideAndTheNextSaveClearsTheProblem) {
    TempDir dir;
    const fs::path file = dir / "paired.json";
    // Well-formed JSON, but without "pairedAt", so it is the decoding rules that refuse it and not
    // the parser.
    const std::string broken = R"([{"uniqueID": "u", "certFingerprint": "f"}])";
    put(file, broken);
    HostProblems problems;
    // Must exist before the state is built, because the messages come from the constructor.
    Log::Capture log;
    HostState state(dir.path(), std::nullopt, false, problems);
    EXPECT_EQ(state.pairedCount(), 0u);
    EXPECT_TRUE(log.contains("ERROR [state] Korvel couldn't read the paired laptops at " + file.string() +
                             ": it isn't a valid list."));
    EXPECT_TRUE(log.contains("info [state] kept the unreadable paired list as " + file.string() + ".unreadable"));
    EXPECT_EQ(text(dir / "paired.json.unreadable"), broken);
    EXPECT_EQ(text(file), broken);  // stays until the next save
    ASSERT_EQ(problems.current().size(), 1u);
    EXPECT_EQ(problems.error("paired.json"),
              HostError::readFailed("the paired laptops", file.string(), "it isn't a valid list"));

    state.addPaired("new", kFP1, std::nullopt);
    // The successful save clears the problem that loading reported, as both use the same key.
    EXPECT_TRUE(problems.current().empty());
    const auto list = HostState::decode(text(file));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].uniqueID, "new");
    // Saving replaces only the list file; the kept copy stays as it was.
    EXPECT_EQ(text(dir / "paired.json.unreadable"), broken);

    // A later broken file replaces the kept copy.
    put(file, "{");
    // Construction alone loads the list, so this object exists only to make the second copy.
    HostState later(dir.path(), std::nullopt, false, problems);
    EXPECT_EQ(text(dir / "paired.json.unreadable"), "{");
}

TEST(HostState, AListThatCannotBeReadIsReportedWithTheSystemsReason) {
    TempDir dir;
    // A folder in the file's place gives an error other than ENOENT, so it isn't mistaken for a
    // first start.
    fs::create_directory(dir / "paired.json");  // reading a folder fails
    HostProblems problems;
    Log::Capture log;
    HostState state(dir.path(), std::nullopt, false, problems);
    EXPECT_EQ(state.pairedCount(), 0u);
    const auto error = HostError::readFailed("the paired laptops", (dir / "paired.json").string(), "Is a directory");
    EXPECT_TRUE(log.contains("ERROR [state] " + error.errorDescription()));
    EXPECT_EQ(problems.error("paired.json"), error);
    // No bytes were read, so there is nothing to keep aside.
    EXPECT_FALSE(fs::exists(dir / "paired.json.unreadable"));

    HostProblems quiet;
    // This works only because the writable state above has already stored an identifier; a
    // read-only state without one would throw.
    HostState readOnly(dir.path(), std::nullopt, true, quiet);
    EXPECT_TRUE(quiet.current().empty());
}

TEST(HostState, ReadOnlyWritesNothing) {
    TempDir dir;
    // A read-only state can't make an identifier, so the folder needs one before construction.
    put(dir / "uniqueid", "HOST");
    HostProblems problems;
    const fs::path given = dir / "users-paired.json";
    put(given, "not json");
    Log::Capture log;
    HostState state(dir.path(), given, true, problems);
    EXPECT_EQ(state.pairedCount(), 0u);
    // The failure is still logged in read-only mode, though neither copied aside nor reported as a
    // problem.
    EXPECT_EQ(log.count("it isn't a valid list"), 1u);
    EXPECT_EQ(log.count("kept the unreadable"), 0u);

    int changes = 0;
    state.setOnPairedChange([&] { ++changes; });
    state.addPaired("u", kFP1, std::nullopt);
    // The change counts in memory and the callback runs, even though the file keeps its old text.
    EXPECT_TRUE(state.isPaired(kFP1));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(text(given), "not json");
    EXPECT_TRUE(problems.current().empty());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Folder iteration has no defined order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    // Neither "paired.json" nor an ".unreadable" copy has appeared beside the two files made by
    // the test.
    EXPECT_EQ(names, (std::vector<std::string>{"uniqueid", "users-paired.json"}));

    // The list named by the caller is read, the folder's own is not.
    HostProblems p2;
    // Without a given file the state uses "paired.json" in the folder, which does not exist yet,
    // so its list starts empty and "users-paired.json" is left alone.
    HostState writable(dir.path(), std::nullopt, false, p2);
    writable.addPaired("a", kFP2, "Desk");
    const HostState reader(dir.path(), dir / "paired.json", true, p2);
    EXPECT_TRUE(reader.isPaired(kFP2));
    // The default path must work for a read-only state too, without naming the file.
    EXPECT_EQ(HostState(dir.path(), std::nullopt, true, p2, common::systemClock()).name(kFP2), "Desk");
}

TEST(HostState, WriteAnswersTheSaveFailureAsAStatus) {
    TempDir dir;
    // A time in whole seconds, so the decoded list can equal this one exactly.
    const std::vector<Client> clients{{"u", kFP1, common::WallTime(1738311300s), "Desk"}};
    const fs::path missing = dir / "later" / "paired.json";  // its folder does not exist
    const common::Status refused = HostState::write(clients, missing);
    EXPECT_EQ(refused.code(), common::StatusCode::failed);
    // The middle of the message is the reason for the failure, so only the start and the end are
    // compared.
    EXPECT_TRUE(refused.message().starts_with("Korvel couldn't save the paired laptops to " + missing.string() + ": "))
        << refused.message();
    EXPECT_TRUE(refused.message().ends_with(
        ". Check that the disk has free space and that the folder is yours to write to."))
        << refused.message();
    EXPECT_FALSE(fs::exists(missing));

    const fs::path file = dir / "paired.json";
    ASSERT_TRUE(HostState::write(clients, file).ok());
    EXPECT_EQ(HostState::decode(text(file)), clients);
}

TEST(HostState, AFailedSaveKeepsTheChangeInMemory) {
    TempDir dir;
    const fs::path folder = dir / "later";
    const fs::path file = folder / "paired.json";  // its folder does not exist yet
    HostProblems problems;
    // Construction succeeds because the state folder exists and the missing list counts as empty;
    // the first save is what fails.
    HostState state(dir.path(), file, false, problems);
    int changes = 0;
    state.setOnPairedChange([&] { ++changes; });

    // Begins after construction, so the single line expected below can only come from the save.
    Log::Capture log;
    state.addPaired("u", kFP1, "Desk");
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(state.isPaired(kFP1));
    const auto error = state.lastSaveError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HostError::Kind::saveFailed);
    EXPECT_EQ(error->path(), file.string());
    // The same error is available in two places, from the state itself and under the shared
    // problem key.
    EXPECT_EQ(problems.error("paired.json"), error);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("ERROR [state] Korvel couldn't save the paired laptops to " + file.string() + ": "));
    EXPECT_TRUE(lines[0].ends_with(". Pairing changes last only until Korvel quits.")) << lines[0];

    // A second failure in a row must not be logged as a recovery.
    state.addPaired("v", kFP2, std::nullopt);
    EXPECT_EQ(log.count("saved again"), 0u);

    fs::create_directory(folder);
    // Any change triggers a save, even one that removes nothing, and this one succeeds now that
    // the folder exists.
    state.removePaired("nobody");
    EXPECT_EQ(state.lastSaveError(), std::nullopt);
    EXPECT_TRUE(log.contains("info [state] the paired list saved again (" + file.string() + ")"));
    EXPECT_TRUE(problems.current().empty());
    const auto saved = HostState::decode(text(file));
    ASSERT_TRUE(saved);
    // Both clients added during the failures reach the file, because each save writes the whole
    // list and not just the latest change.
    EXPECT_EQ(saved->size(), 2u);
    // Two failed saves and one successful one each ran the callback.
    EXPECT_EQ(changes, 3);
}

TEST(HostState, ConcurrentChangesAllReachTheFile) {
    TempDir dir;
    HostProblems problems;
    HostState state(dir.path(), std::nullopt, false, problems);
    // Atomic because the callback runs on whichever thread made the change, with no lock held that
    // would order the calls.
    std::atomic<int> changes{0};
    state.setOnPairedChange([&] { ++changes; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Identifiers such as "3-7" are unique across the threads and serve as
                // fingerprints too, so no addition replaces another.
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                state.addPaired(id, id, std::nullopt);
                // The entry is in memory before addPaired returns, whatever the other threads do
                // meanwhile, as nothing here removes entries.
                EXPECT_TRUE(state.isPaired(id));
            }
        });
    }
    // All the saves have finished after the joins, so the file holds the last copy written.
    for (auto& t : threads) t.join();
    EXPECT_EQ(changes, 80);
    const auto saved = HostState::decode(text(dir / "paired.json"));
    ASSERT_TRUE(saved);
    // 8 threads with 10 additions each. Fewer in the file than in memory would mean that an older
    // copy had overwritten a newer one.
    EXPECT_EQ(saved->size(), 80u);
    EXPECT_EQ(state.pairedCount(), 80u);
}

// A damaged file in the state folder, as the engine meets it: HostState first,
// then ServerIdentity in the same folder. Each case gives its error or its
// recovery, never a crash, and leaves every other file as it was.
TEST(StateFolder, BadInput) {
    // A good state folder: identifier, one paired client, identity.
    static TempDir good;
    {
        // The objects are gone when the block ends; only the files they wrote serve as the pattern
        // for the cases.
        HostProblems problems;
        HostState state(good.path(), std::nullopt, false, problems);
        state.addPaired("client", kFP1, "Desk");
        ServerIdentity identity(good.path(), true);
    }
    const std::vector<std::string> files = {"uniqueid", "paired.json", "cert.pem", "key.pem", "identity.p12"};

    // What opening the folder comes to: success, one of three recoveries by HostState, or one of
    // the errors, told apart by exception type and code.
    enum class Expect {
        loads,
        listKeptAside,
        listEmpty,
        newUniqueID,
        missingFile,
        pemError,
        opensslError,
        identityError
    };
    struct Case {
        const char* name;
        const char* file;
        std::function<std::optional<std::string>(const std::string&)> damage;  // none: remove the file
        // The expected outcome with a writable state and, in the next member, with a read-only
        // one. They differ where the writable host may repair or rebuild a file.
        Expect user;
        Expect loginWindow;
        const char* alsoMissing = nullptr;
    };
    auto replaceWith = [](std::string bytes) { return [bytes](const std::string&) { return std::optional(bytes); }; };
    // Keeps the first n bytes of the real file, as an interrupted write would.
    auto cutTo = [](std::size_t n) { return [n](const std::string& old) { return std::optional(old.substr(0, n)); }; };
    // Makes a well-formed identity.p12 from the same certificate and key in a separate folder, so
    // that only the passphrase differs from what the host uses by default.
    auto otherPassphrase = [&](const std::string&) -> std::optional<std::string> {
        TempDir other;
        for (const char* f : {"cert.pem", "key.pem"}) fs::copy_file(good / f, other / f);
        ServerIdentity::Options options;
        options.pkcs12Passphrase = "not the default";
        ServerIdentity made(other.path(), true, options);
        return text(other / "identity.p12");
    };
    const std::string pemHeader = "-----BEGIN CERTIFICATE-----\n";
    // A PEM line has 64 characters and a line end, so 65 * 4 keeps four whole lines. Another 13
    // characters end inside a group of 4 and give a different error from a cut between lines. The
    // first row passes the length 9 because its text starts with a NUL, which would otherwise end
    // the string at once.
    const Case cases[] = {
        {"paired.json corrupt", "paired.json", replaceWith(std::string("\0garbage{", 9)), Expect::listKeptAside,
         Expect::listEmpty},
        {"paired.json truncated", "paired.json", cutTo(40), Expect::listKeptAside, Expect::listEmpty},
        {"uniqueid not UTF-8", "uniqueid", replaceWith("\xc3\x28\xff junk"), Expect::newUniqueID, Expect::missingFile},
        {"uniqueid text junk", "uniqueid", replaceWith("\n  some junk\n"), Expect::loads, Expect::loads},
        {"cert.pem without a body", "cert.pem", replaceWith(pemHeader + "@@@@\n-----END CERTIFICATE-----\n"),
         Expect::opensslError, Expect::identityError},
        {"cert.pem cut inside a Base64 group", "cert.pem", cutTo(pemHeader.size() + 65 * 4 + 13), Expect::pemError,
         Expect::pemError},
        {"cert.pem cut after whole lines", "cert.pem", cutTo(pemHeader.size() + 65 * 4), Expect::opensslError,
         Expect::identityError},
        {"cert.pem empty", "cert.pem", replaceWith(""), Expect::opensslError, Expect::identityError},
        {"key.pem corrupt, identity.p12 present", "key.pem", replaceWith("junk\n"), Expect::loads, Expect::loads},
        {"key.pem corrupt, identity.p12 missing", "key.pem", replaceWith("junk\n"), Expect::opensslError,
         Expect::missingFile, "identity.p12"},
        {"identity.p12 truncated", "identity.p12", cutTo(700), Expect::identityError, Expect::identityError},
        {"identity.p12 corrupt", "identity.p12", replaceWith(std::string(2000, '\x5a')), Expect::identityError,
         Expect::identityError},
        {"identity.p12 empty", "identity.p12", replaceWith(""), Expect::identityError, Expect::identityError},
        {"identity.p12 with another passphrase", "identity.p12", otherPassphrase, Expect::identityError,
         Expect::identityError},
    };

    for (const auto& c : cases) {
        for (bool readOnly : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (readOnly ? " (login window)" : " (user)"));
            const Expect expect = readOnly ? c.loginWindow : c.user;
            TempDir dir;
            // A fresh copy for each run keeps one case's damage or recovery from reaching the
            // next.
            for (const auto& f : files) fs::copy_file(good / f, dir / f);
            const std::string damaged = *c.damage(text(dir / c.file));
            put(dir / c.file, damaged);
            // Without identity.p12 the damaged key.pem comes into play; with it present the same
            // damage goes unnoticed and the folder loads.
            if (c.alsoMissing) fs::remove(dir / c.alsoMissing);
            std::map<std::string, Bytes> before;
            // Recorded after the damage, so the final comparison also shows that a broken file was
            // not quietly rewritten.
            for (const auto& f : files) before[f] = contents(dir / f);

            HostProblems problems;
            std::optional<Expect> got;
            // Declared outside the try block, so the state can still be examined if ServerIdentity
            // throws after HostState was built.
            std::unique_ptr<HostState> state;
            try {
                state = std::make_unique<HostState>(dir.path(), std::nullopt, readOnly, problems);
                ServerIdentity identity(dir.path(), !readOnly);
                // The text and binary forms of the certificate must describe the same one.
                EXPECT_EQ(X509::derFromPEM(identity.certPEM()), identity.certDER());
                got = Expect::loads;
            } catch (const fs::filesystem_error& e) {
                // Either constructor can throw this: HostState for an unusable identifier,
                // ServerIdentity for a missing file in a read-only folder.
                got = Expect::missingFile;
                EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            } catch (const CertError& e) {
                switch (e.code()) {
                    case CertError::Code::pem:
                        got = Expect::pemError;
                        break;
                    case CertError::Code::openssl:
                        got = Expect::opensslError;
                        EXPECT_TRUE(e.description().starts_with("openssl failed: ")) << e.description();
                        break;
                    case CertError::Code::identity:
                        got = Expect::identityError;
                        EXPECT_EQ(e.description(), "could not load identity (" + std::to_string(e.status()) + ")");
                        break;
                    // An unlisted code fails the test here and leaves `got` empty, so the
                    // comparison below fails as well.
                    default:
                        ADD_FAILURE() << e.description();
                }
            }
            // Recovery of the list and the identifier happens in HostState,
            // before the identity loads.
            std::set<std::string> changed;
            switch (expect) {
                case Expect::listKeptAside:
                    ASSERT_TRUE(state);
                    EXPECT_EQ(state->pairedCount(), 0u);
                    // The kept copy must equal the damaged bytes exactly, including a leading NUL.
                    EXPECT_EQ(text(dir / "paired.json.unreadable"), damaged);
                    EXPECT_TRUE(problems.error("paired.json"));
                    // The recovery is credited only when both constructors finished. After an
                    // exception `got` keeps the error, and the comparison below then fails.
                    got = got == Expect::loads ? std::optional(Expect::listKeptAside) : got;
                    break;
                case Expect::listEmpty:
                    ASSERT_TRUE(state);
                    EXPECT_EQ(state->pairedCount(), 0u);
                    // A read-only state starts with the same empty list but leaves no copy and
                    // reports no problem.
                    EXPECT_FALSE(fs::exists(dir / "paired.json.unreadable"));
                    EXPECT_TRUE(problems.current().empty());
                    got = got == Expect::loads ? std::optional(Expect::listEmpty) : got;
                    break;
                case Expect::newUniqueID:
                    ASSERT_TRUE(state);
                    EXPECT_TRUE(isUpperUUID(state->uniqueID()));
                    EXPECT_EQ(text(dir / "uniqueid"), state->uniqueID());
                    // The only file that a recovery may rewrite at this point; a damaged
                    // paired.json stays until a save.
                    changed.insert("uniqueid");
                    got = got == Expect::loads ? std::optional(Expect::newUniqueID) : got;
                    break;
                case Expect::loads:
                    ASSERT_TRUE(state);
                    // The good folder's single client must still be there, so damage to another
                    // file has not cost the list.
                    EXPECT_EQ(state->pairedCount(), 1u);
                    EXPECT_TRUE(problems.current().empty());
                    break;
                // The error outcomes are settled by the exception alone and have nothing more to
                // examine.
                default:
                    break;
            }
            EXPECT_EQ(got, expect);
            for (const auto& f : files) {
                if (!changed.count(f)) {
                    // A file removed for the case was recorded as empty, so this would also notice
                    // if it had been made again with content.
                    EXPECT_EQ(contents(dir / f), before[f]) << f << " changed";
                }
            }
        }
    }
}

}  // namespace
}  // namespace tolvane
