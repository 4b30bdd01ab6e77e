/*
 * Turns the text of a /proc status file into a struct of ids and capability sets, and changes this
 * process from root to an account for good. The parser is strict: one absent or malformed line
 * empties the whole result, so a default zero can't pass for a cleared set. dropPrivileges reads
 * the status first to refuse a threaded process, makes its system calls while the privilege for
 * them is still there, then compares a second reading with the account. A failed step returns at
 * once and nothing is rolled back.
 */
#include "common/PrivilegeDrop.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "common/Files.h"
#include "common/Strings.h"

namespace common {

namespace {

// A field's value after "Name:" and the tab, without its line end.
std::optional<std::string_view> field(std::string_view status, std::string_view name) {
    for (const auto line : splitLines(status)) {
        // The size test keeps line[name.size()] in range, and the colon must follow the name
        // directly, so a name that merely begins the same doesn't match: "Cap" wouldn't find
        // "CapInh:".
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
            return trim(line.substr(name.size() + 1));
    }
    return std::nullopt;
}

template <typename Id>
bool fourIds(std::optional<std::string_view> text, Id (&out)[4]) {
    if (!text) return false;
    std::size_t count = 0;
    for (const auto& word : split(*text, '\t', false)) {
        const auto value = parseDigits(trim(word));
        // The count test stands before the store, so a fifth number is refused rather than written
        // past the array. Three numbers pass here and fail at the end with count 3.
        if (!value || *value > std::numeric_limits<Id>::max() || count == 4) return false;
        out[count++] = static_cast<Id>(*value);
    }
    return count == 4;
}

bool capabilitySet(std::optional<std::string_view> text, std::uint64_t& out) {
    // Sixteen hexadecimal digits fill the 64 bits of `out`; a longer text is refused.
    if (!text || text->empty() || text->size() > 16) return false;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), out, 16);
    // from_chars stops at the first character that is no digit, so the end is compared too: "12x"
    // would otherwise read as 0x12.
    return error == std::errc() && end == text->data() + text->size();
}

// The highest capability this kernel knows.
int lastCapability() {
    const auto text = readTextFile("/proc/sys/kernel/cap_last_cap", 64);
    const auto value = text ? parseDigits(trim(*text)) : std::nullopt;
    // A set has 64 bits, so a number outside 0 to 63 is not believed. Then, or when the file can't
    // be read, the highest number known to the build's headers serves.
    return value && *value >= 0 && *value < 64 ? static_cast<int>(*value) : CAP_LAST_CAP;
}

}  // namespace

std::optional<Account> findAccount(const std::string& name) {
    if (name.empty()) return std::nullopt;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The entry's strings lie in `buffer`; Account copies the name before the buffer goes. A
    // failed lookup and an unknown name look the same to the caller.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    // Either id being zero is enough: an ordinary user whose primary group is root's is refused as
    // well.
    if (found->pw_uid == 0 || found->pw_gid == 0) return std::nullopt;
    return Account{found->pw_name, found->pw_uid, found->pw_gid};
}

bool ProcessPrivileges::droppedTo(const Account& account) const {
    for (int i = 0; i < 4; ++i)
        if (uids[i] != account.uid || gids[i] != account.gid) return false;
    // The group list is compared as text: for gid 997, "997" passes and "997 27" doesn't. An empty
    // list passes too.
    const std::string own = std::to_string(account.gid);
    return (groups.empty() || groups == own) && capInh == 0 && capPrm == 0 && capEff == 0 && capBnd == 0 &&
           capAmb == 0 && noNewPrivs;
}

std::optional<ProcessPrivileges> parseProcessStatus(std::string_view status) {
    ProcessPrivileges p;
    if (!fourIds(field(status, "Uid"), p.uids) || !fourIds(field(status, "Gid"), p.gids)) return std::nullopt;
    if (!capabilitySet(field(status, "CapInh"), p.capInh) || !capabilitySet(field(status, "CapPrm"), p.capPrm) ||
        !capabilitySet(field(status, "CapEff"), p.capEff) || !capabilitySet(field(status, "CapBnd"), p.capBnd) ||
        !capabilitySet(field(status, "CapAmb"), p.capAmb))
        return std::nullopt;
    const auto groups = field(status, "Groups");
    // The line must be there, but its value may be empty: a process can have no supplementary
    // groups.
    if (!groups) return std::nullopt;
    p.groups = std::string(*groups);
    const auto noNew = field(status, "NoNewPrivs");
    if (!noNew || (*noNew != "0" && *noNew != "1")) return std::nullopt;
    p.noNewPrivs = *noNew == "1";
    const auto threads = field(status, "Threads");
    const auto count = threads ? parseDigits(*threads) : std::nullopt;
    if (!count || *count > std::numeric_limits<int>::max()) return std::nullopt;
    p.threads = static_cast<int>(*count);
    return p;
}

std::optional<ProcessPrivileges> processPrivileges(pid_t pid) {
    return processPrivileges(std::filesystem::path(pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid)));
}

std::optional<ProcessPrivileges> processPrivileges(const std::filesystem::path& process) {
    const auto text = readTextFile(process / "status", 64 * 1024);
    if (!text) return std::nullopt;
    return parseProcessStatus(*text);
}

Status dropPrivileges(const Account& account) {
    // Checked again here, since an Account can be filled in without findAccount.
    if (account.uid == 0 || account.gid == 0) return Status::invalidArgument("won't drop to root's own ids");
    const auto before = processPrivileges();
    if (!before) return Status::failed("couldn't read this process's status");
    if (before->threads != 1)
        return Status::failed("the process has " + std::to_string(before->threads) +
                              " threads; privileges are given up before a second starts");
    // The bounding set first: emptying it needs CAP_SETPCAP, gone once the
    // ids change.
    const int last = lastCapability();
    for (int cap = 0; cap <= last; ++cap)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            return Status::fromErrno("couldn't drop capability " + std::to_string(cap) + " from the bounding set");
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return Status::fromErrno("couldn't clear the ambient capabilities");
    // With this flag set, the permitted set would survive the change of user ids below.
    if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return Status::fromErrno("couldn't clear keep-capabilities");
    const gid_t own = account.gid;
    // Groups before user: setting either kind of group id needs CAP_SETGID, which goes with root's
    // uid.
    if (::setgroups(1, &own) != 0) return Status::fromErrno("couldn't set the supplementary groups");
    if (::setresgid(account.gid, account.gid, account.gid) != 0) return Status::fromErrno("couldn't set the group ids");
    // The saved id is set too; left at 0, it would let the process switch back.
    if (::setresuid(account.uid, account.uid, account.uid) != 0) return Status::fromErrno("couldn't set the user ids");
    // Setting every uid away from root clears the permitted and effective
    // sets; the inheritable set stays until cleared.
    struct __user_cap_header_struct header {
        // Version 3 passes each set as two 32-bit halves, hence the array; pid 0 means the calling
        // thread.
        _LINUX_CAPABILITY_VERSION_3, 0
    };
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0) return Status::fromErrno("couldn't clear the capabilities");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Status::fromErrno("couldn't forbid new privileges");

    // The check, from what the kernel shows rather than what the calls said.
    const auto after = processPrivileges();
    if (!after) return Status::failed("couldn't read this process's status after the drop");
    if (!after->droppedTo(account))
        return Status::failed("the process still holds privilege after the drop (uid " +
                              std::to_string(after->uids[1]) + ", effective capabilities " +
                              std::to_string(after->capEff) + ", bounding " + std::to_string(after->capBnd) + ")");
    struct __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, held) != 0) return Status::fromErrno("couldn't read the capabilities back");
    for (const auto& set : held)
        if (set.effective || set.permitted || set.inheritable)
            return Status::failed("a capability is still held after the drop");
    // Success is the failure here: every one of these calls has to be refused.
    if (::setuid(0) == 0 || ::setgid(0) == 0 || ::seteuid(0) == 0)
        return Status::failed("root could be taken back after the drop");
    return {};
}

}  // namespace common
