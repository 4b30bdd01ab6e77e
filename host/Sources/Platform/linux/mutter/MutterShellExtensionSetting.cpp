/*
 * Finds out whether the extension runs for this user and turns it on, by two routes: D-Bus calls
 * to a running GNOME Shell first, then the extension folders and the gsettings tool. status()
 * takes the shell's answer when the shell knows the extension and otherwise combines installed()
 * with enabledInSettings(). enable() first records the running program's path, then tries the
 * shell, and edits the settings only when the shell did not enable it. Settings travel as text:
 * gsettings() fetches a list, parseStrings() takes it apart, and formatStrings() builds the text
 * written back. No answers are cached, so each call looks afresh, and the options' environment and
 * bus address steer the lookups.
 */
#include "Platform/linux/mutter/MutterShellExtensionSetting.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "Platform/linux/mutter/MutterShellExtension.h"
#include "Platform/linux/shared/SdBus.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace {

constexpr const char* kShellPath = "/org/gnome/Shell";
constexpr const char* kExtensions = "org.gnome.Shell.Extensions";
constexpr const char* kSchema = "org.gnome.shell";
constexpr const char* kEnabledKey = "enabled-extensions";
constexpr const char* kDisabledKey = "disabled-extensions";
// This bounds each run of gsettings, not a whole operation: enableInSettings() makes up to four
// runs (a get and a set for each of two keys), so it can block for up to 20 s. The error text in
// gsettings() spells out the 5 s and must change along with this.
constexpr auto kToolLimit = std::chrono::seconds(5);

// GNOME Shell's ExtensionState values that this reads.
constexpr int kEnabled = 1;
constexpr int kError = 3;
constexpr int kOutOfDate = 4;
constexpr int kUninstalled = 99;

}  // namespace

namespace gnomeshell {

// One forward pass with `at` as the cursor, which never goes past text.size(), so the substr()
// below cannot throw. For "@as []\n" the cursor goes 3 after the type, 4 after the space, 6 after
// the brackets and 7 after the newline, which is the size, and the result is an empty list. An
// empty list and none differ: none tells callers that the text was not understood.
std::optional<std::vector<std::string>> parseStrings(std::string_view text) {
    std::size_t at = 0;
    auto skipSpace = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    };
    skipSpace();
    if (text.substr(at, 3) == "@as") at += 3;
    skipSpace();
    if (at >= text.size() || text[at] != '[') return std::nullopt;
    ++at;
    std::vector<std::string> strings;
    skipSpace();
    if (at < text.size() && text[at] == ']') {
        ++at;
    } else {
        // Each round reads one quoted item, then a comma or the closing bracket. After a comma
        // another item must follow, so "['a',]" gives none.
        while (true) {
            skipSpace();
            if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return std::nullopt;
            // The item ends at the same kind of quote that opened it, so "it's" in double quotes
            // keeps its apostrophe.
            const char quote = text[at++];
            std::string item;
            while (true) {
                if (at >= text.size()) return std::nullopt;
                const char c = text[at++];
                if (c == quote) break;
                if (c == '\\') {
                    if (at >= text.size()) return std::nullopt;
                    const char e = text[at++];
                    // Escapes of code points are not read: such a list is
                    // left as it is.
                    if (e == 'u' || e == 'U' || e == 'x' || (e >= '0' && e <= '7')) return std::nullopt;
                    // An escaped quote or backslash stands for itself: it\'s in the text becomes
                    // it's.
                    item += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                    continue;
                }
                item += c;
            }
            strings.push_back(std::move(item));
            skipSpace();
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == ']') {
                ++at;
                break;
            }
            return std::nullopt;
        }
    }
    skipSpace();
    // Text left over after the closing bracket makes the whole list unreadable, rather than being
    // dropped.
    if (at != text.size()) return std::nullopt;
    return strings;
}

std::string formatStrings(const std::vector<std::string>& strings) {
    // A bare [] carries no element type in GVariant's text form; the @as prefix supplies it.
    if (strings.empty()) return "@as []";
    std::string text = "[";
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i > 0) text += ", ";
        text += '\'';
        for (const char c : strings[i]) {
            // Without the backslash, a quote inside an item would end it early: it's is written as
            // 'it\'s', which parseStrings() reads back unchanged.
            if (c == '\'' || c == '\\') text += '\\';
            if (c == '\n') {
                text += "\\n";
                continue;
            }
            text += c;
        }
        text += '\'';
    }
    return text + "]";
}

}  // namespace gnomeshell

std::optional<std::string> MutterShellExtensionSetting::variable(std::string_view name) const {
    // The "=" belongs to the prefix so that HOME does not match an entry such as HOMEPAGE=x. A
    // variable set to nothing comes back as an empty string, not as none, and an empty entry in
    // the options still hides the process's own value; callers test for empty themselves.
    const std::string prefix = std::string(name) + "=";
    for (const auto& entry : options_.environment) {
        if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
    }
    if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
    return std::nullopt;
}

// `arguments` must not be empty, as its first element goes into the error text. The output is
// returned untrimmed, with its final newline, which parseStrings() skips.
common::StatusOr<std::string> MutterShellExtensionSetting::gsettings(const std::vector<std::string>& arguments) const {
    const auto program = common::findProgram("gsettings");
    if (!program) return common::Status::unavailable("the gsettings tool is not installed (Debian package libglib2.0-bin)");
    common::ProcessOptions po;
    po.argv = {*program};
    po.argv.insert(po.argv.end(), arguments.begin(), arguments.end());
    po.environment = common::environmentWith(options_.environment);
    const auto result = common::runProcess(po, {}, kToolLimit);
    if (!result.succeeded()) {
        std::string why(common::trim(result.err));
        // A timeout replaces whatever the tool had printed as the reason.
        if (result.timedOut) why = "it did not finish within 5 s";
        if (why.empty()) why = "it failed";
        return common::Status::unavailable("gsettings " + arguments.front() + " " + kSchema + ": " + why);
    }
    return result.out;
}

namespace {

// Calls `method` of the shell's extension service with the extension's uuid,
// at most MutterShellExtension::callLimit; false (nothing read) when the
// shell is not on the bus or does not answer.
bool callShell(const std::optional<std::string>& busAddress, const char* method,
               const std::function<bool(sd_bus_message*)>& read) {
    auto opened = sdbus::open(sdbus::Which::session, busAddress);
    // With no owner for the shell's name there is nobody to ask, so this returns at once instead
    // of waiting for a reply.
    if (!opened.ok() || !sdbus::hasOwner(opened->get(), gnomeshell::kShell)) return false;
    // A reader that returns false becomes -EBADMSG, so a malformed reply counts as no answer, just
    // like a timeout.
    return sdbus::call(
               opened->get(), gnomeshell::kShell, kShellPath, kExtensions, method, MutterShellExtension::callLimit,
               [](sd_bus_message* m) { return sd_bus_message_append(m, "s", gnomeshell::kUuid); },
               [&](sd_bus_message* reply) { return read(reply) ? 0 : -EBADMSG; })
        .ok();
}

}  // namespace

std::optional<MutterShellExtensionSetting::ShellInfo> MutterShellExtensionSetting::askShell() {
    ShellInfo found;
    const bool answered = callShell(options_.busAddress, "GetExtensionInfo", [&](sd_bus_message* reply) {
        return sdbus::readProperties(reply, [&](const std::string& key) {
            // An extension the shell does not know comes as an empty list.
            found.known = true;
            if (key == "state") {
                // The shell sends the number as a double inside a variant, and sd-bus refuses a
                // read whose type does not match, so it is read as a double and then narrowed.
                double state = 0;
                if (sd_bus_message_read(reply, "v", "d", &state) < 0) return false;
                found.state = static_cast<int>(state);
                return true;
            }
            if (key == "error") {
                const char* text = nullptr;
                if (sd_bus_message_read(reply, "v", "s", &text) < 0) return false;
                // The text belongs to the reply message, so it is copied before the message goes.
                found.error = text ? text : "";
                return true;
            }
            return false;
        });
    });
    if (!answered) return std::nullopt;
    // An uninstalled extension counts as unknown, which sends status() on to the folders and
    // settings.
    if (found.state == kUninstalled) found.known = false;
    return found;
}

std::optional<bool> MutterShellExtensionSetting::enableInShell() {
    // sd-bus stores a boolean "b" into an int, so a bool here would be overrun.
    int enabled = 0;
    const bool answered = callShell(options_.busAddress, "EnableExtension", [&](sd_bus_message* reply) {
        return sd_bus_message_read(reply, "b", &enabled) >= 0;
    });
    if (!answered) return std::nullopt;
    return enabled != 0;
}

std::optional<bool> MutterShellExtensionSetting::enabledInSettings() {
    auto enabled = gsettings({"get", kSchema, kEnabledKey});
    auto disabled = gsettings({"get", kSchema, kDisabledKey});
    if (!enabled.ok() || !disabled.ok()) return std::nullopt;
    const auto on = gnomeshell::parseStrings(*enabled);
    const auto off = gnomeshell::parseStrings(*disabled);
    if (!on || !off) return std::nullopt;
    auto has = [](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), gnomeshell::kUuid) != list.end();
    };
    // The disabled list wins: an extension named in both lists counts as off.
    return has(*on) && !has(*off);
}

common::Status MutterShellExtensionSetting::enableInSettings() {
    // Each key is read, changed and written on its own, the disabled list first. A failure at the
    // second key leaves the first one's change in place.
    for (const char* key : {kDisabledKey, kEnabledKey}) {
        auto text = gsettings({"get", kSchema, key});
        if (!text.ok()) return text.status();
        auto list = gnomeshell::parseStrings(*text);
        // An unreadable list is never overwritten, since writing a new one would lose the user's
        // other extensions.
        if (!list) {
            return common::Status::unavailable(std::string("could not read the setting ") + kSchema + " " + key +
                                               ": " + std::string(common::trim(*text)));
        }
        const auto at = std::find(list->begin(), list->end(), gnomeshell::kUuid);
        const bool enabledKey = std::string(key) == kEnabledKey;
        // Skips a list that is already right: the enabled one when it names the extension, the
        // disabled one when it does not. Past this line `at` is therefore valid for erase() in the
        // disabled case.
        if (enabledKey == (at != list->end())) continue;
        if (enabledKey) {
            list->push_back(gnomeshell::kUuid);
        } else {
            list->erase(at);
        }
        auto set = gsettings({"set", kSchema, key, gnomeshell::formatStrings(*list)});
        if (!set.ok()) return set.status();
    }
    return {};
}

bool MutterShellExtensionSetting::installed() const {
    std::vector<std::filesystem::path> roots;
    // An empty XDG_DATA_HOME is treated as unset, and the folder below HOME is used instead.
    if (const auto home = variable("XDG_DATA_HOME"); home && !home->empty()) {
        roots.emplace_back(*home);
    } else if (const auto user = variable("HOME")) {
        roots.push_back(std::filesystem::path(*user) / ".local" / "share");
    }
    const auto dirs = variable("XDG_DATA_DIRS").value_or("");
    for (const auto& dir : common::split(dirs.empty() ? "/usr/local/share:/usr/share" : dirs, ':')) {
        // An empty piece would make a path relative to the working directory, so it is skipped.
        if (!dir.empty()) roots.emplace_back(dir);
    }
    std::error_code ec;
    for (const auto& root : roots) {
        // With the error code passed in, a folder that cannot be looked into counts as not having
        // the extension instead of throwing.
        if (std::filesystem::is_regular_file(root / "gnome-shell" / "extensions" / gnomeshell::kUuid / "metadata.json",
                                             ec))
            return true;
    }
    return false;
}

ShellExtension::Status MutterShellExtensionSetting::status() {
    Status status;
    if (const auto shell = askShell(); shell && shell->known) {
        switch (shell->state) {
            case kEnabled: status.state = State::on; break;
            case kError:
                status.state = State::failed;
                status.problem = shell->error.empty() ? std::string("GNOME Shell gave no reason") : shell->error;
                break;
            case kOutOfDate:
                status.state = State::unsupported;
                status.problem = gnomeshell::kRunsOn;
                break;
            // Other states, such as 2 (disabled), or 0 when the reply carried no state, are shown
            // as off.
            default: status.state = State::off; break;
        }
    } else if (!installed()) {
        // Not known to a shell (installed after it started), or no shell
        // runs: the folders and the settings.
        status.state = State::missing;
    } else {
        // Settings that cannot be read compare unequal to true, so they too give off.
        status.state = enabledInSettings() == true ? State::afterLogin : State::off;
    }
    // Asked whatever the state turned out to be, on a connection of its own; heldBy is left as it
    // was when the bus cannot be opened.
    if (auto opened = sdbus::open(sdbus::Which::session, options_.busAddress); opened.ok()) {
        status.heldBy = gnomeshell::nameHeldByAnother(opened->get()).value_or("");
    }
    return status;
}

std::filesystem::path MutterShellExtensionSetting::recordFile() const {
    std::filesystem::path config;
    if (const auto home = variable("XDG_CONFIG_HOME"); home && !home->empty()) {
        config = *home;
    } else {
        config = std::filesystem::path(variable("HOME").value_or("")) / ".config";
    }
    return config / gnomeshell::kRecordFile;
}

common::Status MutterShellExtensionSetting::recordProgram(const std::filesystem::path& program) const {
    const auto file = recordFile();
    std::error_code ec;
    // The installed program needs no record, so one left by an earlier build tree is removed; a
    // record that is already absent is no error.
    if (program == gnomeshell::kInstalledProgram) {
        std::filesystem::remove(file, ec);
        return {};
    }
    std::filesystem::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
    const std::string text = program.string() + "\n";
    if (!common::writeFileAtomically(file, common::view(text), 0600)) {
        return common::Status::fromErrno("couldn't record which program the extension answers in " + file.string(),
                                         errno);
    }
    return {};
}

common::Status MutterShellExtensionSetting::enable() {
    // The extension answers the program the person turns it on with.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return common::Status::unavailable("couldn't tell which program this is: " + ec.message());
    // Recorded before anything is turned on, so that the record is there when the extension
    // starts; if recording fails, nothing is enabled.
    if (auto recorded = recordProgram(self); !recorded.ok()) return recorded;
    // Only a definite yes ends here. Both a refusal and no answer go on to the settings, which
    // take effect at the next login.
    if (enableInShell() == true) return {};
    // Keeps the settings from naming an extension that has no folder to load from.
    if (!installed()) return common::Status::unavailable("the extension is not installed");
    return enableInSettings();
}

}  // namespace tolvane::platform
