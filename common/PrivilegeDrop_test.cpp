/*
 * Tests the status parser on fixed text, the account lookup on the machine's own password
 * database, and the real drop in child processes. A drop can't be undone, so the test process
 * itself keeps its ids and learns the outcome from the child's exit status, where 0 means that
 * everything went as expected. The drop test needs root and is skipped without it.
 */
#include "common/PrivilegeDrop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>

#include "common/testing/ChildProcess.h"
#include "common/testing/TempDir.h"

namespace common {
namespace {

// The cases below search this text for their `from` strings, so tabs and the space after the group
// must stay as they are. That space also shows that the value is trimmed.
constexpr const char* kStatus =
    "Name:\tTolvane\n"
    "Umask:\t0022\n"
    "State:\tS (sleeping)\n"
    "Uid:\t998\t998\t998\t998\n"
    "Gid:\t997\t997\t997\t997\n"
    "FDSize:\t64\n"
    "Groups:\t997 \n"
    "Threads:\t12\n"
    "NoNewPrivs:\t1\n"
    "CapInh:\t0000000000000000\n"
    "CapPrm:\t0000000000000000\n"
    "CapEff:\t0000000000000000\n"
    "CapBnd:\t0000000000000000\n"
    "CapAmb:\t0000000000000000\n";

TEST(PrivilegeDrop, ProcessStatusIsRead) {
    const auto p = parseProcessStatus(kStatus);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->uids[0], 998u);
    EXPECT_EQ(p->gids[3], 997u);
    EXPECT_EQ(p->groups, "997");
    EXPECT_EQ(p->threads, 12);
    EXPECT_TRUE(p->droppedTo({"korvel", 998, 997}));
    EXPECT_FALSE(p->droppedTo({"other", 999, 997}));

    // Each way a process can still hold privilege, or a status unread.
    struct Case {
        const char* name;
        std::string from, to;
        bool readable;
    };
    // Rows marked true must still parse but no longer count as dropped; rows marked false must not
    // parse at all.
    const Case cases[] = {
        {"a saved uid of root", "Uid:\t998\t998\t998", "Uid:\t998\t998\t0", true},
        {"root's group as file-system group", "Gid:\t997\t997\t997\t997", "Gid:\t997\t997\t997\t0", true},
        {"another supplementary group", "Groups:\t997 ", "Groups:\t997 27", true},
        {"one effective capability", "CapEff:\t0000000000000000", "CapEff:\t0000000000000400", true},
        {"a full bounding set", "CapBnd:\t0000000000000000", "CapBnd:\t000001ffffffffff", true},
        {"an ambient capability", "CapAmb:\t0000000000000000", "CapAmb:\t0000000000000001", true},
        {"an inheritable capability", "CapInh:\t0000000000000000", "CapInh:\t0000000000002000", true},
        {"new privileges allowed", "NoNewPrivs:\t1", "NoNewPrivs:\t0", true},
        {"three uids", "Uid:\t998\t998\t998\t998", "Uid:\t998\t998\t998", false},
        {"five uids", "Uid:\t998\t998\t998\t998", "Uid:\t998\t998\t998\t998\t998", false},
        {"a capability set that is no number", "CapEff:\t0000000000000000", "CapEff:\tnone", false},
        {"no NoNewPrivs", "NoNewPrivs:\t1\n", "", false},
    };
    for (const auto& c : cases) {
        std::string text = kStatus;
        // Only the matched part changes: the first row replaces three of the four uids and leaves
        // the last, giving 998, 998, 0, 998. A `from` that isn't found makes replace throw, so a
        // stale row can't pass unnoticed.
        text.replace(text.find(c.from), c.from.size(), c.to);
        const auto read = parseProcessStatus(text);
        ASSERT_EQ(read.has_value(), c.readable) << c.name;
        if (read) EXPECT_FALSE(read->droppedTo({"korvel", 998, 997})) << c.name;
    }
}

TEST(PrivilegeDrop, AccountsFromThePasswordDatabase) {
    EXPECT_EQ(findAccount("root"), std::nullopt);
    EXPECT_EQ(findAccount(""), std::nullopt);
    EXPECT_EQ(findAccount("no-such-account-here"), std::nullopt);
    // Needs a "nobody" account whose uid and gid are both other than 0.
    const auto nobody = findAccount("nobody");
    ASSERT_TRUE(nobody);
    EXPECT_NE(nobody->uid, 0u);
}

// Run in a child: the drop, then what it may no longer do. The exit
// status says which step failed.
int dropAndTry(const Account& account, const std::string& rootOnly, bool secondThread) {
    // The thread sleeps in pause, so the process still has two threads when the drop counts them.
    if (secondThread) std::thread([] { ::pause(); }).detach();
    const Status dropped = dropPrivileges(account);
    // Here the refusal is what is wanted, so a drop that went through gives 10.
    if (secondThread) return dropped.ok() ? 10 : 0;
    if (!dropped.ok()) {
        std::fprintf(stderr, "%s\n", dropped.text().c_str());
        return 11;
    }
    // The error must be EACCES: a missing file would also fail to open, and would prove nothing
    // about privilege.
    if (::open(rootOnly.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) return 12;
    if (::setuid(0) == 0 || ::setresgid(0, 0, 0) == 0) return 13;
    const auto p = processPrivileges();
    if (!p || !p->droppedTo(account)) return 14;
    return 0;
}

using testing::inChild;

TEST(PrivilegeDrop, RootBecomesTheAccountWithNothingLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives up root: needs root";
    const auto account = findAccount("nobody");
    ASSERT_TRUE(account);
    testing::TempDir dir;
    // Made by root with mode 0600, so the account has no right to read it.
    const auto secret = dir.path() / "secret";
    { const int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); ::close(fd); }
    EXPECT_EQ(inChild([&] { return dropAndTry(*account, secret.string(), false); }), 0);
    // Capabilities belong to a thread: with a second one running, no drop.
    EXPECT_EQ(inChild([&] { return dropAndTry(*account, secret.string(), true); }), 0);
    // Never to root's own ids.
    EXPECT_FALSE(dropPrivileges({"root", 0, 0}).ok());
}

}  // namespace
}  // namespace common
