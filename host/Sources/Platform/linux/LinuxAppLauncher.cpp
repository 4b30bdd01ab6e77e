/*
 * Tells whether an application is running by matching the executables in a proc folder against the
 * app-release files beside them, and starts an application's main program from its folder. Started
 * children are kept in a list guarded by the mutex, and both operations clear ended ones from it,
 * so no thread is needed to wait for them.
 */
#include "Platform/linux/LinuxAppLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>

#include "Platform/ProgramFolder.h"
#include "common/Process.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

LinuxAppLauncher::LinuxAppLauncher(fs::path proc) : proc_(std::move(proc)) {}

LinuxAppLauncher::~LinuxAppLauncher() = default;

// The caller must hold mutex_. A child leaves the list once poll says it has ended; its result is
// dropped.
void LinuxAppLauncher::reapExited() {
    std::erase_if(children_, [](const std::unique_ptr<common::Subprocess>& child) {
        common::ProcessResult ignored;
        return child->poll(ignored);
    });
}

bool LinuxAppLauncher::isRunning(const std::string& appIdentifier) {
    {
        // The lock covers the reaping only, so a long scan doesn't hold up an open() on another
        // thread.
        std::lock_guard lock(mutex_);
        reapExited();
    }
    const uid_t me = ::geteuid();
    // app-release files read during this scan, by folder.
    std::map<fs::path, std::optional<ProgramFolder::Release>> releases;
    std::error_code ec;
    for (fs::directory_iterator it(proc_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only all-digit names are processes; entries such as "self" are passed over.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        struct stat st {};
        // A process may end between the listing and this call, so a failed stat just skips it.
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
        std::error_code linkError;
        std::string exe = fs::read_symlink(it->path() / "exe", linkError).string();
        if (linkError) continue;  // gone, a kernel thread, or not ours to read
        // The kernel marks an executable that was replaced or removed.
        if (constexpr std::string_view deleted = " (deleted)"; exe.ends_with(deleted)) {
            exe.resize(exe.size() - deleted.size());
        }
        const fs::path path(exe);
        // A folder's file is read once per scan, however many processes run from it. A failed read
        // is remembered too, as an empty entry.
        auto [entry, fresh] = releases.try_emplace(ProgramFolder::of(path));
        if (fresh) entry->second = ProgramFolder::readRelease(entry->first);
        const auto& release = entry->second;
        // An app-release without a program never matches, since an empty optional differs from any
        // string.
        if (release && release->identifier == appIdentifier && release->program == path.filename().string()) return true;
    }
    return false;
}

void LinuxAppLauncher::open(const fs::path& folder, const OpenConfiguration&, Completion done) {
    std::optional<std::string> error;
    const auto release = ProgramFolder::readRelease(folder);
    if (!release) {
        error = "The application's " + ProgramFolder::file(folder, ProgramFolder::releaseFile).string() +
                " is missing or unreadable.";
    } else if (!release->program) {
        error = "The application's app-release names no main program.";
    } else {
        common::ProcessOptions options;
        options.argv = {ProgramFolder::file(folder, *release->program).string()};
        options.stdinMode = common::ProcessOptions::Input::null;
        options.stdoutMode = common::ProcessOptions::Output::inherit;
        options.stderrMode = common::ProcessOptions::Output::inherit;
        options.newSession = true;
        // Keeps the new program from holding on to this process's working directory.
        options.workingDirectory = "/";
        int launchError = 0;
        auto child = common::Subprocess::spawn(options, &launchError);
        if (child) {
            std::lock_guard lock(mutex_);
            reapExited();
            children_.push_back(std::move(child));
        } else {
            error = "The application " + options.argv[0] + " could not be started: " + std::strerror(launchError) + ".";
        }
    }
    // Called after the lock is released, so the completion may use the launcher again. It gets no
    // value on success.
    if (done) done(std::move(error));
}

}  // namespace tolvane::platform
