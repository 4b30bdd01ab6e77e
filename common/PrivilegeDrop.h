#pragma once
// Giving up root for good: a process started as root becomes a system
// account with no capability at all, and checks that it did.
//
// The drop, in this order: the capability bounding set emptied (while the
// process may still do so), the ambient set cleared, the supplementary
// groups replaced by the account's own group, the real, effective and saved
// group and user ids set to the account's, the permitted, effective and
// inheritable sets cleared, and no new privileges (no set-id program or file
// capability gives any back). Then it is checked from outside the calls
// that made it: /proc/self/status shows the account's ids four times over,
// every capability set empty and NoNewPrivs set, and neither uid 0 nor gid 0
// can be taken back.
//
// Capabilities and (for the raw system calls) ids belong to a thread: the
// drop is made while the process has one thread, before any other starts,
// and is refused otherwise.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/Status.h"

namespace common {

// A system account from the password database.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const Account&) const = default;
};

// The account `name`; none when the database has none, or it is root's.
std::optional<Account> findAccount(const std::string& name);

// What /proc/<pid>/status says of a process's identity and privilege.
struct ProcessPrivileges {
    uid_t uids[4] = {0, 0, 0, 0};  // real, effective, saved, file system
    gid_t gids[4] = {0, 0, 0, 0};
    std::string groups;            // the supplementary groups as listed
    std::uint64_t capInh = 0, capPrm = 0, capEff = 0, capBnd = 0, capAmb = 0;
    bool noNewPrivs = false;
    int threads = 0;

    // Every id is `uid`/`gid`, every capability set empty, no new privileges.
    bool droppedTo(const Account& account) const;
};

// Reads `status` (the text of /proc/<pid>/status); none when a field is
// missing or unreadable.
std::optional<ProcessPrivileges> parseProcessStatus(std::string_view status);
// The privileges of process `pid` (0: this process).
std::optional<ProcessPrivileges> processPrivileges(pid_t pid = 0);
// The privileges of the process whose /proc folder is `process`.
std::optional<ProcessPrivileges> processPrivileges(const std::filesystem::path& process);

// Drops this process to `account` as above, and checks it. On failure the
// process may have given up part of its privilege: its caller ends it.
Status dropPrivileges(const Account& account);

}  // namespace common
