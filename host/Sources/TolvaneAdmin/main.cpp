// TolvaneAdmin: the administrator helper. pkexec runs it as root with one
// verb of a fixed list and that verb's arguments (HostCore/System/
// AdministratorTasks.h); the package's polkit policy names each verb as an
// action of its own. It runs no shell and takes no path from the caller.
//
//   TolvaneAdmin VERB [ARGUMENT...]
//
// Run directly by root (not through pkexec), it also takes, before the verb,
// what tests aim it at: --root DIR (the system root), --home DIR (the
// caller's home), --caller UID, --tools DIR (where the system's programs are),
// --programs DIR (the package's program folder), --manifest-key BASE64 (the
// key its manifest is signed with), --tcti TCTI (the TPM the programs use, a
// software TPM's), --clevis-limit SECONDS (how long clevis may take). Through
// pkexec (PKEXEC_UID set) these are refused: the caller is pkexec's, the rest
// the installed package's.
//
// arm-restart reads the disk passphrase from standard input. The package's
// boot unit runs disarm-restart as root once the system has started.
//
// Exit status: 0 done; 1 failed; 2 bad arguments; 3 the programs are not the
// installed package's; 4 the login screen's paired list is another person's;
// 5 the disk's one-time unlock was not armed; 6 its passphrase was refused;
// read-settings hands back its program's status (at most 125).

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "HostCore/System/AdministratorHelper.h"
#include "ManifestKey.h"
#include "Platform/ProgramFolder.h"
#include "Platform/linux/LinuxCodeSignature.h"

namespace {

using tolvane::AdministratorHelper;

int usage(const std::string& why) {
    std::cerr << "TolvaneAdmin: " << why << "\n";
    return AdministratorHelper::badArguments;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    const bool throughPkexec = pkexecUid != nullptr;
    if (::geteuid() != 0) return usage("runs only as root (through pkexec)");

    AdministratorHelper::Options options;
    std::error_code ec;
    options.programs = tolvane::platform::ProgramFolder::of(std::filesystem::read_symlink("/proc/self/exe", ec));
    std::string key = tolvane::manifestPublicKey;
    std::optional<std::string> home, tools, caller, clevisLimit;
    if (throughPkexec) caller = pkexecUid;
    std::size_t at = 0;
    while (at < args.size() && args[at].rfind("--", 0) == 0) {
        if (throughPkexec) return usage("options are not taken through pkexec");
        if (at + 1 >= args.size()) return usage(args[at] + " needs a value");
        const std::string& name = args[at];
        const std::string& value = args[at + 1];
        if (name == "--root") options.root = value;
        else if (name == "--home") home = value;
        else if (name == "--caller") caller = value;
        else if (name == "--tools") tools = value;
        else if (name == "--programs") options.programs = value;
        else if (name == "--manifest-key") key = value;
        else if (name == "--tcti") options.tcti = value;
        else if (name == "--clevis-limit") clevisLimit = value;
        else return usage("unknown option " + name);
        at += 2;
    }
    const std::vector<std::string> task(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());

    // The caller: pkexec's, else whoever runs it (root).
    uid_t uid = ::getuid();
    if (caller) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(caller->c_str(), &end, 10);
        if (caller->empty() || *end != '\0' || value > 0x7fffffffUL) return usage("not a user id: " + *caller);
        uid = static_cast<uid_t>(value);
    }
    options.callerUid = uid;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        options.callerGid = found->pw_gid;
        options.home = found->pw_dir;
    } else {
        options.callerGid = uid == 0 ? 0 : static_cast<gid_t>(-1);
    }
    if (clevisLimit) {
        char* end = nullptr;
        const unsigned long seconds = std::strtoul(clevisLimit->c_str(), &end, 10);
        if (clevisLimit->empty() || *end != '\0' || seconds == 0 || seconds > 3600)
            return usage("not a number of seconds: " + *clevisLimit);
        options.clevisLimit = std::chrono::seconds(seconds);
    }
    if (home) options.home = *home;
    if (tools) options.programFolders = {*tools};
    // What changes the running system runs there, or with a test's own programs.
    options.systemPrograms = options.root == "/" || tools.has_value();

    const auto signature = tolvane::platform::LinuxCodeSignature::withKey(key);
    options.signature = &signature;
    AdministratorHelper helper(options);
    std::string message;
    const int status = helper.run(task, message);
    if (!message.empty()) std::cerr << message << "\n";
    return status;
}
