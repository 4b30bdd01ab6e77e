/*
 * Checks the disk probe at three levels: the parsers on captured and inline program output, the
 * whole probe on scripted programs, and the real runner on a script that sleeps. In the probe
 * table one object supplies both the runner and the clock that measures the budget, so a program
 * that hangs costs manual time only and the limit given to each call can be compared exactly. Only
 * the last test starts a process and waits in real time.
 */
#include "HostCore/System/DiskUnlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include "common/Clock.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {
// Its own namespace: in a unity build this file shares a unit with other
// tests that use another module's names and have helpers of the same name.
namespace unlock_tests {

using namespace DiskUnlock;
using namespace std::chrono_literals;

// A file that can't be opened fails the test with its path but still returns, as an empty text: an
// ASSERT can't be used in a function that returns a value. Binary mode keeps the captured bytes as
// they are.
std::string fixture(const std::string& name) {
    const auto path = common::testing::sourceDir() / "host/Sources/HostCore/System/testdata/setupchecks" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DiskUnlock, EncryptedDevicesUnderTheRootFileSystem) {
    using V = std::vector<Volume>;
    // The texts are owned strings because fixture() returns a temporary. In `expected`, V{} means
    // the tree was read and nothing encrypted lies under the mount, while nullopt means the text
    // was no lsblk tree; the two must stay apart, or an lsblk error would pass for an unencrypted
    // disk.
    struct Case {
        const char* name;
        std::string lsblk;
        std::string mount;
        std::optional<V> expected;
    };
    const Case cases[] = {
        {"plain root", fixture("lsblk-plain-root.json"), "/", V{}},
        {"LVM on LUKS, no path column", fixture("composed-lsblk-luks-root.json"), "/", V{{"/dev/nvme0n1p3", true}}},
        {"/boot beside it", fixture("composed-lsblk-luks-root.json"), "/boot", V{}},
        {"root directly on LUKS", fixture("composed-lsblk-luks-direct.json"), "/", V{{"/dev/sda3", true}}},
        {"a volume group over two LUKS disks", fixture("composed-lsblk-lvm-two-luks.json"), "/",
         V{{"/dev/nvme0n1p3", true}, {"/dev/sdb", true}}},
        {"plain dm-crypt",
         R"({"blockdevices":[{"name":"sda2","path":"/dev/sda2","type":"part","fstype":null,"children":[
             {"name":"root","path":"/dev/mapper/root","type":"crypt","fstype":"ext4","mountpoints":["/"]}]}]})",
         "/", V{{"/dev/sda2", false}}},
        {"nothing there", R"({"blockdevices":[]})", "/", V{}},
        {"an error text", "lsblk: unknown column: PATH", "/", std::nullopt},
        {"not the tree", R"({"blockdevices":{}})", "/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(encryptedUnder(c.lsblk, c.mount), c.expected) << c.name;
}

TEST(DiskUnlock, BindingsAsEachProgramListsThem) {
    // Header JSON: a token that opens without a person counts only with a
    // key slot that exists, and a TPM2 token with a PIN needs a person.
    EXPECT_EQ(parseLuksDump(fixture("luksdump-systemd-tpm2.json")), true);
    // An optional equals a bool only when it holds that very value, so a parser that answers none
    // fails the true and the false expectations alike.
    EXPECT_EQ(parseLuksDump(fixture("luksdump-clevis-tpm2.json")), true);
    EXPECT_EQ(parseLuksDump(fixture("luksdump-passphrase-only.json")), false);
    // Each row changes one condition: a PIN, a token type that doesn't count, a token naming slot
    // 3 where only slot 0 exists, and one naming slot 1 that does exist. The last two have no key
    // slots to read and must give none, not false.
    const std::pair<const char*, std::optional<bool>> dumps[] = {
        {R"({"keyslots":{"0":{}},"tokens":{"0":{"type":"systemd-tpm2","keyslots":["0"],"tpm2-pin":true}}})", false},
        {R"({"keyslots":{"0":{}},"tokens":{"0":{"type":"systemd-fido2","keyslots":["0"]}}})", false},
        {R"({"keyslots":{"0":{}},"tokens":{"0":{"type":"clevis","keyslots":["3"]}}})", false},
        {R"({"keyslots":{"0":{},"1":{}},"tokens":{"0":{"type":"clevis","keyslots":["1"]}}})", true},
        {R"({"tokens":{}})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [json, expected] : dumps) EXPECT_EQ(parseLuksDump(json), expected) << json;

    EXPECT_EQ(parseCryptenroll(fixture("cryptenroll-tpm2.txt")), true);
    EXPECT_EQ(parseCryptenroll(fixture("cryptenroll-clevis.txt")), false);  // clevis's slot is "other"
    EXPECT_EQ(parseCryptenroll(fixture("cryptenroll-passphrase-only.txt")), false);
    // An error message or an empty text is no table, so the answer is none. False would claim that
    // the disk has no TPM2 slot when it was never read.
    EXPECT_EQ(parseCryptenroll(fixture("luksdump-not-root.err")), std::nullopt);
    EXPECT_EQ(parseCryptenroll(""), std::nullopt);

    EXPECT_TRUE(parseClevisList(fixture("clevis-list-tpm2.txt")));
    EXPECT_TRUE(parseClevisList("2: tang '{\"url\":\"http://keys.example\"}'\n"));
    EXPECT_FALSE(parseClevisList(fixture("clevis-list-none.txt")));
    // This parser has no third answer: the refusal text reads as "no binding", just like an empty
    // list. The exit status has to be looked at first, as the row below shows where clevis exits
    // with 1 and the boot stays unknown.
    EXPECT_FALSE(parseClevisList("No used slots detected for device /dev/sda3!\n"));
}

// A stand-in for the programs: scripted answers by program name, a program
// that "hangs" uses up its whole limit on the manual clock; every call is
// recorded with its limit.
struct Programs {
    // `hangs` is looked at before `answer`, so a hanging script may leave its answer empty.
    struct Script {
        std::optional<Answer> answer;  // none: not installed
        bool hangs = false;
    };
    // Moves only when a scripted program hangs; programs that answer take no time at all.
    common::ManualClock clock;
    // Looked up by program name alone: a program gives the same answer for whatever device it is
    // asked about.
    std::map<std::string, Script> scripts;
    std::vector<std::string> calls;

    // The returned function holds `this`, so the object must stay where it is for as long as the
    // runner is used.
    Runner runner() {
        return [this](const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds limit) -> std::optional<Answer> {
            std::string call = program;
            for (const auto& a : arguments) call += " " + a;
            // Recorded before the lookup, so a program that isn't installed leaves its call in the
            // list too; the "lsblk missing" row relies on that.
            calls.push_back(call + " [" + std::to_string(limit.count()) + "ms]");
            const auto it = scripts.find(program);
            if (it == scripts.end()) return std::nullopt;
            if (it->second.hangs) {
                // Uses up the limit exactly. With a budget of 6000 ms, a hanging cryptsetup takes
                // its 5000, systemd-cryptenroll is then given the remaining 1000, and clevis is
                // not called at all.
                clock.advance(limit);
                return Answer{-1, {}, {}, true};
            }
            return it->second.answer;
        };
    }
    Report probe(std::chrono::milliseconds budget = 6s) {
        Options options;
        options.run = runner();
        options.budget = budget;
        options.clock = &clock;
        // Qualified, because the plain name would find this member function and not the probe
        // under test.
        return DiskUnlock::probe(options);
    }
};

Answer ok(std::string out) { return Answer{0, std::move(out), {}, false}; }
// The message goes to `err` and `out` stays empty, so a parser handed only the output would see
// nothing.
Answer refused(int status, std::string err) { return Answer{status, {}, std::move(err), false}; }

TEST(DiskUnlock, ProbeTable) {
    // One program gets at most 5000 ms even though 6000 are left. Scripted answers don't move the
    // clock, so later calls in a row show 5000 as well, unless one before them hung.
    const std::string lsblk = "lsblk -J -o NAME,PATH,TYPE,FSTYPE,MOUNTPOINTS [5000ms]";
    // This captured message names /dev/loop0, which is why the expected detail shows that device
    // although /dev/sda3 was asked about.
    const std::string denied = fixture("luksdump-not-root.err");
    using S = Programs::Script;
    struct Case {
        const char* name;
        // A program left out of the map counts as not installed.
        std::map<std::string, S> scripts;
        Boot boot;
        // Compared whole and in order, so a row also proves which programs are not asked, such as
        // the two fallbacks once cryptsetup has given the header.
        std::vector<std::string> calls;
        std::string detail;  // a part of it
    };
    const Case cases[] = {
        {"plain root",
         {{"lsblk", S{ok(fixture("lsblk-plain-root.json"))}}},
         Boot::plain,
         {lsblk},
         "not encrypted"},
        {"LUKS with a systemd TPM2 token",
         {{"lsblk", S{ok(fixture("composed-lsblk-luks-direct.json"))}},
          {"cryptsetup", S{ok(fixture("luksdump-systemd-tpm2.json"))}}},
         Boot::unlocksItself,
         {lsblk, "cryptsetup luksDump --dump-json-metadata /dev/sda3 [5000ms]"},
         "/dev/sda3: a TPM2 or clevis token (cryptsetup)"},
        {"LUKS with its passphrase only",
         {{"lsblk", S{ok(fixture("composed-lsblk-luks-direct.json"))}},
          {"cryptsetup", S{ok(fixture("luksdump-passphrase-only.json"))}}},
         Boot::stopsAtPassphrase,
         {lsblk, "cryptsetup luksDump --dump-json-metadata /dev/sda3 [5000ms]"},
         "no TPM2 or clevis token"},
        {"LVM on LUKS bound with clevis, the header read by the other two programs",
         {{"lsblk", S{ok(fixture("composed-lsblk-luks-root.json"))}},
          {"cryptsetup", S{refused(4, denied)}},
          {"systemd-cryptenroll", S{ok(fixture("cryptenroll-clevis.txt"))}},
          {"clevis", S{ok(fixture("clevis-list-tpm2.txt"))}}},
         Boot::unlocksItself,
         {lsblk, "cryptsetup luksDump --dump-json-metadata /dev/nvme0n1p3 [5000ms]",
          "systemd-cryptenroll /dev/nvme0n1p3 [5000ms]", "clevis luks list -d /dev/nvme0n1p3 [5000ms]"},
         "a clevis binding"},
        {"two LUKS disks, one bound: the other stops the boot",
         {{"lsblk", S{ok(fixture("composed-lsblk-lvm-two-luks.json"))}},
          {"cryptsetup", S{ok(fixture("luksdump-passphrase-only.json"))}}},
         Boot::stopsAtPassphrase,
         {lsblk, "cryptsetup luksDump --dump-json-metadata /dev/nvme0n1p3 [5000ms]",
          "cryptsetup luksDump --dump-json-metadata /dev/sdb [5000ms]"},
         "/dev/sdb: no TPM2 or clevis token"},
        {"no clevis installed and no TPM2 slot",
         {{"lsblk", S{ok(fixture("composed-lsblk-luks-direct.json"))}},
          {"systemd-cryptenroll", S{ok(fixture("cryptenroll-passphrase-only.txt"))}}},
         Boot::stopsAtPassphrase,
         {lsblk, "cryptsetup luksDump --dump-json-metadata /dev/sda3 [5000ms]",
          "systemd-cryptenroll /dev/sda3 [5000ms]", "clevis luks list -d /dev/sda3 [5000ms]"},
         "no TPM2 slot and no clevis binding"},
        {"not allowed to read the disk: unknown, never a guess",
         {{"lsblk", S{ok(fixture("composed-lsblk-luks-direct.json"))}},
          {"cryptsetup", S{refused(4, denied)}},
          {"systemd-cryptenroll", S{refused(1, denied)}},
          {"clevis", S{refused(1, "No used slots detected for device /dev/sda3!\n")}}},
         Boot::unknown,
         {lsblk, "cryptsetup luksDump --dump-json-metadata /dev/sda3 [5000ms]",
          "systemd-cryptenroll /dev/sda3 [5000ms]", "clevis luks list -d /dev/sda3 [5000ms]"},
         "cryptsetup: exit 4 (Device /dev/loop0 does not exist or access denied.)"},
        {"plain dm-crypt has no header to bind",
         {{"lsblk", S{ok(R"({"blockdevices":[{"name":"sda2","type":"part","children":[
             {"name":"root","type":"crypt","fstype":"ext4","mountpoints":["/"]}]}]})")}}},
         Boot::stopsAtPassphrase,
         {lsblk},
         "plain dm-crypt"},
        {"lsblk missing", {}, Boot::unknown, {lsblk}, "lsblk: not installed"},
        {"lsblk refuses", {{"lsblk", S{refused(1, "lsblk: unknown column: PATH\n")}}}, Boot::unknown, {lsblk},
         "lsblk: exit 1 (lsblk: unknown column: PATH)"},
        {"a cryptsetup that hangs: stopped at its limit, then the others within the budget left",
         {{"lsblk", S{ok(fixture("composed-lsblk-luks-direct.json"))}},
          {"cryptsetup", S{std::nullopt, true}},
          {"systemd-cryptenroll", S{std::nullopt, true}}},
         Boot::unknown,
         {lsblk, "cryptsetup luksDump --dump-json-metadata /dev/sda3 [5000ms]",
          "systemd-cryptenroll /dev/sda3 [1000ms]"},
         "cryptsetup: no answer within 5000 ms; systemd-cryptenroll: no answer within 1000 ms; clevis: out of time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so neither the recorded calls nor the time used carry over.
        Programs programs;
        programs.scripts = c.scripts;
        const auto start = programs.clock.now();
        const auto report = programs.probe();
        EXPECT_EQ(report.boot, c.boot);
        EXPECT_EQ(programs.calls, c.calls);
        EXPECT_NE(report.detail.find(c.detail), std::string::npos) << report.detail;
        // At most, not less than: the row with two hanging programs uses 5 s and 1 s, the whole
        // budget to the millisecond.
        EXPECT_LE(programs.clock.now() - start, std::chrono::nanoseconds(6s));
    }
}

// The real runner against a program that never answers: it is killed at
// the budget's end and the probe says it can't tell.
TEST(DiskUnlock, AHangingProgramIsStoppedAtTheBudget) {
    common::testing::TempDir dir;
    const auto hang = dir.path() / "hang";
    {
        // The inner scope writes out and closes the script before it is run; Linux may refuse to
        // start a file that is still open for writing.
        std::ofstream script(hang);
        // With exec the shell becomes the sleep, so killing the one started process leaves no
        // child behind.
        script << "#!/bin/sh\nexec sleep 60\n";
    }
    std::filesystem::permissions(hang, std::filesystem::perms::owner_all);
    Options options;
    options.budget = 300ms;
    // lsblk is answered at once so that the probe gets as far as a LUKS device; the other programs
    // become the sleeping script, started through the real run().
    options.run = [&](const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds limit) -> std::optional<Answer> {
        if (program == "lsblk") return ok(fixture("composed-lsblk-luks-direct.json"));
        return run(hang.string(), arguments, limit);
    };
    const auto began = std::chrono::steady_clock::now();
    const auto report = probe(options);
    // Far above the 300 ms budget to allow for a slow machine, yet far below the script's 60 s, so
    // it fails if the program is waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(report.boot, Boot::unknown);
    // The number of milliseconds is left out, since on a real clock the time left for the call
    // varies.
    EXPECT_NE(report.detail.find("cryptsetup: no answer within"), std::string::npos) << report.detail;
    // The device is reported even when nothing could be learned about its bindings.
    EXPECT_EQ(report.devices, std::vector<std::string>{"/dev/sda3"});
}

}  // namespace unlock_tests
}  // namespace
}  // namespace tolvane
