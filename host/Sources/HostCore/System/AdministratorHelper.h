#pragma once
// The root side of the administrator tasks (AdministratorTasks.h): what the
// helper program TolvaneAdmin does for each verb, once pkexec has run it as
// root. Every child runs from an argument vector, never a shell; a task's
// arguments are checked before anything changes.
//
// What the helper reads of the person who asked (the caller: pkexec's
// PKEXEC_UID) it reads below that person's home, in the app's state folder
// ".local/share/Korvel", with the caller's own rights: every folder down to
// it opened without following a link and owned by the caller, the file a
// regular file of the caller's, not a link, not a FIFO, at most 1 MiB, and
// unchanged while it was read.
//
// The login-screen service runs the package's own programs: the folder the
// helper lies in, which must pass the code-signature check (the signed
// manifest, every file root's, nothing added, changed or missing) before the
// service is installed; a build tree never does. The service's paired list is
// root's copy in the service's state folder, written by login-screen-on and
// sync-paired; only the person who turned the service on may replace it.
//
// System paths lie below `root`; system programs (the firewall's, systemctl,
// udevadm, modprobe, ethtool, apt-get) run only when `systemPrograms` says so
// (the helper sets it when `root` is "/", or when a test gives its own
// programs): every task finds them through the same lookup, so a task aimed
// at another root never changes this computer.
//
// arm-restart reads the disk passphrase from `input` (standard input: a
// pipe from the app through pkexec), at most 1 KiB within 10 s, and hands it
// on to cryptsetup and clevis only through pipes (OneTimeUnlock.h); the
// passphrase is wiped from memory once they are done. The TPM is the
// machine's unless `tcti` names another (tpm2-tools' TPM2TOOLS_TCTI, for
// tests: a software TPM).

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/System/AdministratorTasks.h"

namespace tolvane::platform {
class CodeSignature;
}

namespace tolvane {

class AdministratorHelper {
public:
    // The helper's exit statuses. pkexec keeps 126 and 127 for itself, so a
    // program's own status in read-settings is handed back below them.
    enum Status : int {
        ok = 0,
        failed = 1,
        badArguments = 2,
        // login-screen-on: the programs are not the package's.
        notThePackage = 3,
        // sync-paired: the caller is not the person who turned the service on,
        // or the service is off.
        notYours = 4,
        // arm-restart: nothing was armed (`message` says why: what to
        // install, a fault on the way); every slot added was removed again.
        notArmed = 5,
        // arm-restart: the passphrase doesn't open the disk; nothing was armed.
        wrongPassphrase = 6,
    };

    struct Options {
        std::filesystem::path root = "/";
        // The caller and their home.
        uid_t callerUid = 0;
        gid_t callerGid = 0;
        std::filesystem::path home;
        // Where the system's programs are looked for, in this order.
        std::vector<std::string> programFolders{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
        // The package's program folder, and the check it must pass.
        std::filesystem::path programs;
        const platform::CodeSignature* signature = nullptr;
        bool systemPrograms = true;
        // arm-restart's passphrase.
        int input = STDIN_FILENO;
        // The TPM the programs use (TPM2TOOLS_TCTI); none: the machine's.
        std::optional<std::string> tcti;
        // clevis's limit when binding and unsealing (tests shorten it).
        std::chrono::milliseconds clevisLimit{std::chrono::minutes(3)};
    };

    explicit AdministratorHelper(Options options);

    // Runs one task. What went wrong goes to `message` (the helper prints it
    // on standard error); read-settings' program writes to the helper's own
    // standard output and error.
    int run(const AdministratorTasks::Task& task, std::string& message);

    // The app's state folder below a home, and the files login-screen-on takes from it.
    static constexpr const char* stateFolder = ".local/share/Korvel";
    static constexpr const char* pairedFile = "paired.json";
    // Who turned the login-screen service on (a uid), in its state folder.
    static constexpr const char* ownerFile = "login-screen-owner";
    static constexpr std::size_t maxFileSize = 1u << 20;

    // One file of the caller's state folder, read as described above; the
    // contents, or the reason it was refused in `error` (`missing` set when
    // the folder holds no such file).
    std::optional<std::string> readCallersFile(const std::string& name, std::string& error,
                                               bool* missing = nullptr) const;

private:
    int allowPorts(const AdministratorTasks::Task& task, std::string& message);
    int wakeOnLan(const std::string& interface, std::string& message);
    int inputAccess(std::string& message);
    int soundTools(std::string& message);
    int gdmUseX(std::string& message);
    int loginScreenOn(std::string& message);
    int loginScreenOff(std::string& message);
    int syncPaired(std::string& message);
    int readSettings(const AdministratorTasks::Task& task, std::string& message);
    int armRestart(const std::string& pcrs, std::string& message);
    int disarmRestart(std::string& message);

    std::filesystem::path under(const std::string& path) const;
    // A system program, found in programFolders; none, whatever is
    // installed, without systemPrograms.
    std::optional<std::string> program(const std::string& name) const;
    // What a task says when program() finds no `name`.
    std::string missingProgram(const std::string& name) const;
    // Runs a system program (found in programFolders); false with its words
    // in `message` when it fails.
    bool runTool(std::vector<std::string> argv, std::string& message, bool quiet = false) const;
    // Runs it only with systemPrograms, ignoring its failure.
    void tryTool(std::vector<std::string> argv) const;
    // Appends each of `lines` to the undo folder's file `name` unless it is there.
    bool recordForUndo(const std::string& name, const std::vector<std::string>& lines, std::string& message) const;
    // The caller's paired list, checked to be a list of paired clients as
    // the host writes it (nested two levels at most).
    std::optional<std::string> callersPairedList(std::string& message) const;

    Options options_;
};

}  // namespace tolvane
