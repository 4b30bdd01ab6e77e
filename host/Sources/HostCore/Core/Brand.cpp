#include "HostCore/Core/Brand.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "HostCore/Core/FolderMigration.h"
#include "common/Files.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

struct BrandState {
    std::mutex lock;
    std::vector<std::string> notes;
};

BrandState& brandState() {
    static auto* state = new BrandState;
    return *state;
}

// Creates `dir` and its missing parents with `mode`; errors are ignored.
void makeFolders(const fs::path& dir, mode_t mode) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) makeFolders(dir.parent_path(), mode);
    ::mkdir(dir.c_str(), mode);
}

}  // namespace

namespace {

struct Swap {
    std::string_view from;
    std::string_view to;
};

// Whole sentences that name a Mac setting or tool, then phrases. The first
// table runs before the second, each in order.
constexpr Swap kSentences[] = {
    {" In System Settings, open Network, then Firewall, then Options, and turn off \"Block all incoming connections\".",
     " Change the firewall so it no longer blocks every incoming connection."},
    {"FileVault is on. After this Mac restarts, someone has to log in at the Mac once before ",
     "The disk is encrypted. After this computer restarts, someone has to type the disk's passphrase at the computer "
     "once before "},
    {" Mac minis mostly restart for updates.", ""},
    {"Turn on automatic login in Users & Groups settings to skip that step.",
     "Turn on automatic login in the desktop's user settings to skip that step."},
    {"Check that Lock Screen still uses Control-Command-Q in System Settings, Keyboard, Keyboard Shortcuts.",
     "Check that the desktop's screen locker is running (loginctl lock-session)."},
    {"needs Accessibility permission to lock this Mac. Allow it in System Settings, Privacy & Security, Accessibility.",
     "needs write access to /dev/uinput to lock this computer."},
    {" under Screen Recording. macOS may then ask you to quit and reopen ",
     " where the desktop lists screen sharing. The desktop may then ask you to quit and reopen "},
    {"So your typing and clicks on the laptop reach this Mac. Turn on Korvel under Accessibility.",
     "So your typing and clicks on the laptop reach this computer, Korvel needs write access to /dev/uinput (a udev "
     "rule that gives it to your user)."},
    {"Open Accessibility Settings", "How to Allow Input"},
    {"is on. If macOS asks whether Korvel may accept incoming connections, click Allow.",
     "is on, and only an administrator can read its rules. If laptops can't connect, let Korvel's ports in."},
    {"The firewall is blocking Korvel, so", "The firewall doesn't let in every one of Korvel's ports, so"},
    {"Allow Accessibility so", "Allow input (/dev/uinput) so"},
    {"Allow Screen Recording and Accessibility so", "Allow screen sharing and input (/dev/uinput) so"},
    {"Allow Screen Recording so", "Allow screen sharing so"},
    {"in System Settings > Privacy & Security", "in the desktop's privacy settings"},
    {"Open at Login (Allow in System Settings)", "Open at Login (Allow in the Desktop's Settings)"},
    {"This Mac doesn't offer Wake for network access right now.",
     "This computer's wired network doesn't offer Wake-on-LAN right now."},
};

constexpr Swap kPhrases[] = {
    {"Waiting for macOS", "Waiting for the system"},
    {"macOS didn't", "The system didn't"},
    {"macOS did not", "The system did not"},
    {"macOS", "the system"},
    {"Wake for network access", "Wake-on-LAN"},
    {"Lock This Mac", "Lock This Computer"},
    {"Mac apps", "Apps on this computer"},
    {"Mac's input", "Computer's input"},
    {"your Mac's", "this computer's"},
    {"this Mac's", "this computer's"},
    {"This Mac's", "This computer's"},
    {"the Mac's", "the computer's"},
    {"The Mac's", "The computer's"},
    {"your Mac", "this computer"},
    {"this Mac", "this computer"},
    {"This Mac", "This computer"},
    {"the Mac", "the computer"},
    {"The Mac", "The computer"},
    {"System Settings", "the desktop's settings"},
    {"FileVault", "disk encryption"},
};

bool wordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Replaces every occurrence of `swap.from` that stands as whole words.
void apply(std::string& text, const Swap& swap, bool wholeWords) {
    std::size_t at = 0;
    while ((at = text.find(swap.from, at)) != std::string::npos) {
        const std::size_t end = at + swap.from.size();
        const bool starts = !wholeWords || at == 0 || !wordChar(text[at - 1]);
        const bool ends = !wholeWords || end >= text.size() || !wordChar(text[end]);
        if (!starts || !ends) {
            at = end;
            continue;
        }
        std::string to(swap.to);
        // A phrase that starts a sentence starts with a capital.
        const bool sentenceStart = at == 0 || (at >= 2 && text[at - 1] == ' ' && (text[at - 2] == '.' || text[at - 2] == '?'));
        if (sentenceStart && !to.empty() && to[0] >= 'a' && to[0] <= 'z') to[0] = static_cast<char>(to[0] - 'a' + 'A');
        text.replace(at, swap.from.size(), to);
        at += to.size();
    }
}

}  // namespace

std::string Brand::shown(std::string_view text) {
    std::string out(text);
    for (const Swap& s : kSentences) apply(out, s, false);
    for (const Swap& s : kPhrases) apply(out, s, true);
    return out;
}

const std::vector<std::string>& Brand::legacyNames() {
    static const std::vector<std::string> names{"Tolvane", "VesperDun"};
    return names;
}

fs::path Brand::migrated(const fs::path& parent) {
    auto& state = brandState();
    std::lock_guard lock(state.lock);
    auto notes = FolderMigration{parent, std::string(folder), legacyNames()}.run();
    state.notes.insert(state.notes.end(), notes.begin(), notes.end());
    const fs::path product = parent / std::string(folder);
    makeFolders(product, 0700);
    ::chmod(product.c_str(), 0700);
    return product;
}

std::vector<std::string> Brand::takeMigrationNotes() {
    auto& state = brandState();
    std::lock_guard lock(state.lock);
    return std::exchange(state.notes, {});
}

fs::path Brand::stateDirectory() {
    return migrated(common::xdgFolder("XDG_DATA_HOME", ".local/share"));
}

fs::path Brand::logsDirectory() {
    if (auto dir = common::environment("VDHOST_LOGS_DIR")) {
        const fs::path logs(*dir);
        std::error_code ec;
        fs::create_directories(logs, ec);
        return logs;
    }
    const fs::path logs = migrated(common::xdgFolder("XDG_STATE_HOME", ".local/state")) / "Logs";
    makeFolders(logs, 0700);
    return logs;
}

fs::path Brand::logFile() {
    return logsDirectory() / "host.log";
}

}  // namespace tolvane
