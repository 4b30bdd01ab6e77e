/*
 * Works out from the files below a system root whether GDM's login screen runs on Wayland and
 * would load the host's shell extension, and decides from that whether to offer moving it to X.
 * The facts come in steps: the installed program's own bytes name its settings files and account,
 * the settings texts tell Wayland from X, and the account's dconf profile tells whether the
 * extension loads. examine() asks these in turn and stops at the first that settles the matter.
 * withX() stands apart: it turns one settings text into another and leaves the writing to its
 * caller.
 */
#include "HostCore/System/GdmLoginScreen.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "HostCore/System/DconfProfile.h"
#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::GdmLoginScreen {

namespace fs = std::filesystem;

namespace {

// GDM's login screen runs with this search path of data folders (GDM sets
// it so), where dconf looks for its profile and GNOME Shell for extensions.
const std::vector<std::string> kGreeterDataFolders{"/usr/share/gdm/greeter", "/usr/share"};
constexpr std::size_t kMaxProgramBytes = 16u << 20;
constexpr std::size_t kMaxSettingsBytes = 1u << 20;

// Joining a path with an absolute one drops the left side, so the leading slash goes first: with
// root /tmp/r, "/etc/gdm3/custom.conf" becomes /tmp/r/etc/gdm3/custom.conf and not the running
// system's file.
fs::path under(const fs::path& root, std::string_view absolute) {
    return root / fs::path(std::string(absolute)).relative_path();
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char matters: std::tolower is undefined for negative values, which bytes above
    // 127 are where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Whether `text` is a string of the program: compiled in whole, between nuls.
bool namesText(std::string_view program, std::string_view text) {
    // Nuls on both sides make it a match of the whole string, so "gdm" is not found inside
    // "Debian-gdm" or a path. The nul is built by count because a "\0" literal would give an empty
    // string.
    std::string needle(1, '\0');
    needle.append(text).push_back('\0');
    return program.find(needle) != std::string_view::npos;
}

// The value of `key` in the [daemon] section of a GDM settings text (the
// last one counts, as GDM reads it).
std::optional<std::string> daemonValue(std::string_view text, std::string_view key) {
    // Keys before the first header belong to no section and are passed over.
    bool inDaemon = false;
    std::optional<std::string> value;
    for (const auto raw : common::splitLines(text)) {
        const auto line = common::trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // Any other header ends the section, and a later [daemon] opens it again.
            inDaemon = line == "[daemon]";
            continue;
        }
        if (!inDaemon) continue;
        // Split at the first equals sign, so the value may hold more of them: "User = a=b" gives
        // "a=b".
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || common::trim(line.substr(0, equals)) != key) continue;
        // Overwritten by each later match. "User=" gives an empty text, not none, so callers have
        // to tell the two apart.
        value = std::string(common::trim(line.substr(equals + 1)));
    }
    return value;
}

// The home of `account` in the root's password file; none when it has no
// such account.
std::optional<fs::path> accountHome(const fs::path& root, const std::string& account) {
    const auto passwd = common::readTextFile(root / "etc/passwd", 4u << 20);
    if (!passwd) return std::nullopt;
    for (const auto line : common::splitLines(*passwd)) {
        const auto fields = common::split(line, ':', true);
        // A password line has seven fields, the home being the sixth. Shorter lines are skipped,
        // which also keeps the index in range; the first line for the account counts.
        if (fields.size() >= 7 && fields[0] == account) return fs::path(fields[5]);
    }
    return std::nullopt;
}

// A GSettings list of org.gnome.shell as the profile gives it (the
// schema's default, empty, when no database has it or it has another type).
std::vector<std::string> shellList(const DconfProfile& profile, const char* key) {
    const auto value = profile.read(std::string("/org/gnome/shell/") + key);
    return value ? DconfDatabase::texts(*value).value_or(std::vector<std::string>{}) : std::vector<std::string>{};
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

}  // namespace

std::optional<Gdm> installed(const fs::path& root) {
    // The first program that can be read decides alone; later ones are not looked at even if it
    // names no settings file. These paths are relative already, so they join the root directly.
    for (const char* program : programs) {
        const auto bytes = common::readTextFile(root / program, kMaxProgramBytes);
        if (!bytes) continue;
        Gdm gdm;
        // Kept without the root, as the path on the installed system, for the messages.
        gdm.program = std::string("/") + program;
        for (const auto& file : settingsFiles) {
            if (namesText(*bytes, file.path)) {
                gdm.settings = file;
                break;
            }
        }
        for (const char* file : runtimeSettingsFiles) {
            if (namesText(*bytes, file)) {
                gdm.runtimeSettings = file;
                break;
            }
        }
        // This stands when the settings can't be read or their User= is empty. Only the main
        // settings file can change it, not the run-time one.
        gdm.account = namesText(*bytes, "Debian-gdm") ? "Debian-gdm" : "gdm";
        // A User= of its settings names another account.
        if (gdm.settings)
            if (const auto text = common::readTextFile(under(root, gdm.settings->path), kMaxSettingsBytes))
                if (auto user = daemonValue(*text, "User"); user && !user->empty()) gdm.account = *user;
        return gdm;
    }
    return std::nullopt;
}

bool greeterOnWayland(const std::vector<std::optional<std::string>>& texts) {
    // A text that is absent or lacks the key leaves the verdict of those before it. With "false"
    // in the first and "true" in the second, the answer is Wayland.
    bool wayland = true;
    for (const auto& text : texts) {
        if (!text) continue;
        if (const auto value = daemonValue(*text, "WaylandEnable")) {
            const std::string v = lower(*value);
            // Only "false" and "0", in upper or lower case, turn Wayland off; any other value,
            // even "no" or an empty one, turns it back on.
            wayland = !(v == "false" || v == "0");
        }
    }
    return wayland;
}

bool greeterOnWayland(const std::optional<std::string>& text) {
    return greeterOnWayland(std::vector<std::optional<std::string>>{text});
}

bool isDisplayManager(const fs::path& root) {
    // When this file can be read it settles the question, even if it names another manager; the
    // unit link is asked only without it. The slash in the ending keeps a name that merely ends in
    // "gdm" from matching.
    if (const auto chosen = common::readTextFile((root / defaultDisplayManager).string(), 4096))
        return common::trim(*chosen).ends_with("/gdm3") || common::trim(*chosen).ends_with("/gdm");
    std::error_code error;
    // Reads the link without following it, since an absolute target would lead out of `root`; its
    // file name is enough. A missing link or a plain file sets `error` and counts as not GDM.
    const auto target = fs::read_symlink(root / displayManagerUnit, error);
    if (error) return false;
    const std::string name = target.filename().string();
    return name == "gdm.service" || name == "gdm3.service";
}

// The checks run from the files to the settings, and the first that fails gives the reason.
// Loading takes all of them: extension present, profile found with a database, extensions not
// turned off, this one enabled and not disabled.
ExtensionLoad greeterLoadsExtension(const fs::path& root, const Gdm& gdm) {
    bool present = false;
    for (const auto& folder : kGreeterDataFolders) {
        std::error_code ec;
        // One of the folders is enough. With the error code, a folder that can't be read counts as
        // absent and doesn't throw.
        if (fs::is_regular_file(under(root, folder + "/gnome-shell/extensions/" + shellExtensionUuid + "/metadata.json"),
                                ec))
            present = true;
    }
    if (!present) return {false, "Korvel's GNOME Shell extension is not installed for every user"};
    // GDM's account reads its own database through the profile's user-db.
    const auto home = accountHome(root, gdm.account);
    // Without a home for the account, the profile is opened with no user folder, so the system
    // databases can still answer.
    const auto profile = DconfProfile::open(
        root, profileName, home ? std::optional<fs::path>(under(root, (*home / ".config").string())) : std::nullopt,
        kGreeterDataFolders);
    if (!profile.file()) {
        std::string why = "GDM's dconf profile \"" + std::string(profileName) + "\" is missing";
        if (!profile.problems().empty()) why += " (" + joined(profile.problems(), "; ") + ")";
        return {false, why + ": its login screen reads no settings and loads no extension"};
    }
    const std::string source = "the dconf profile " + profile.file()->string();
    // Problems met while reading the profile are added to each answer from here on, the positive
    // one included.
    std::string notes;
    if (!profile.problems().empty()) notes = " (" + joined(profile.problems(), "; ") + ")";
    if (profile.databases().empty())
        return {false, source + " names no database: GDM's login screen loads no extension" + notes};
    // As GNOME Shell reads them: the list unless user extensions are off, less
    // those disabled.
    const auto value = profile.read("/org/gnome/shell/disable-user-extensions");
    // A missing value, or one that is not a boolean, counts as "not turned off".
    if (value && DconfDatabase::flag(*value).value_or(false))
        return {false, source + " turns extensions off for GDM's login screen (disable-user-extensions)" + notes};
    const auto enabled = shellList(profile, "enabled-extensions");
    if (!contains(enabled, shellExtensionUuid))
        return {false, source + " does not enable Korvel's GNOME Shell extension for GDM's login screen (enabled: " +
                           (enabled.empty() ? std::string("none") : joined(enabled, ", ")) + ")" + notes};
    if (contains(shellList(profile, "disabled-extensions"), shellExtensionUuid))
        return {false, source + " disables Korvel's GNOME Shell extension for GDM's login screen" + notes};
    return {true, "GDM's login screen loads Korvel's GNOME Shell extension (" + source + ")" + notes};
}

// `offerX` is false both where X would change nothing and where it isn't needed; `why` tells
// which. The order matters: the later steps use the Gdm found by the first, and the extension is
// judged only once Wayland and Mutter's services are certain.
Finding examine(const fs::path& root, bool greeterHasMutter) {
    const auto gdm = installed(root);
    if (!gdm) return {false, "GDM is not installed; the login screen's X setting is GDM's"};
    if (!isDisplayManager(root)) return {false, "GDM is not the display manager; the login screen's X setting is GDM's"};
    if (!accountHome(root, gdm->account))
        return {false, "GDM's account \"" + gdm->account + "\" is missing, so GDM shows no login screen; reinstall GDM"};
    if (!gdm->settings)
        return {false, gdm->program + " names none of the settings files Korvel knows; its login screen is left as it is"};
    // The run-time file goes last because greeterOnWayland() lets the last text that sets the key
    // win, so a "false" there means X even when the main file is silent.
    std::vector<std::optional<std::string>> texts{common::readTextFile(under(root, gdm->settings->path), kMaxSettingsBytes)};
    if (gdm->runtimeSettings) texts.push_back(common::readTextFile(under(root, *gdm->runtimeSettings), kMaxSettingsBytes));
    if (!greeterOnWayland(texts))
        return {false, std::string("GDM's login screen runs on X (WaylandEnable=false in ") + gdm->settings->path +
                           (gdm->runtimeSettings ? std::string(" or ") + *gdm->runtimeSettings : std::string()) + ")"};
    if (!greeterHasMutter)
        return {true, "GDM's login screen runs on Wayland, and this system's GNOME has no remote-desktop services to "
                      "show it through"};
    // Reached only with Mutter's services present; without them the extension could not help, and
    // X has been offered already.
    auto load = greeterLoadsExtension(root, *gdm);
    if (load.loads) return {false, load.why};
    return {true, "GDM's login screen runs on Wayland without Korvel's GNOME Shell extension: " + load.why};
}

namespace {

bool isHeader(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '[';
}

bool isDaemonHeader(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    const auto last = line.find_last_not_of(" \t");
    return first != std::string_view::npos && line.substr(first, last - first + 1) == "[daemon]";
}

bool isWaylandEnableLine(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    // rfind at position 0 tests for a prefix. As the line must begin with the key, a commented
    // "#WaylandEnable=false" is not taken for a setting.
    if (first == std::string_view::npos || line.substr(first).rfind("WaylandEnable", 0) != 0) return false;
    const auto rest = line.substr(first + std::string_view("WaylandEnable").size());
    const auto next = rest.find_first_not_of(" \t");
    // The next character after blanks must be the equals sign, so a longer key that starts the
    // same is kept.
    return next != std::string_view::npos && rest[next] == '=';
}

}  // namespace

// "[daemon]\nUser=x\nWaylandEnable=true\n" becomes "[daemon]\nWaylandEnable=false\nUser=x\n".
// Applying it again to its own result changes nothing.
std::string withX(std::string_view text) {
    // The key goes right under the first [daemon] header; the section's other
    // WaylandEnable lines (not comments) are dropped; without the section, it
    // is added at the end.
    std::vector<std::string_view> lines;
    // A final newline starts no extra empty line, so "a" and "a\n" both give one line, and the
    // result ends in a newline either way.
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        start = end == std::string_view::npos ? text.size() : end + 1;
    }
    std::string out;
    // `daemon` follows the current section, while `done` makes sure that the key is written once
    // even if [daemon] appears twice.
    bool daemon = false, done = false;
    for (const auto line : lines) {
        if (isHeader(line)) {
            daemon = isDaemonHeader(line);
            out.append(line).push_back('\n');
            if (daemon && !done) {
                out += "WaylandEnable=false\n";
                done = true;
            }
            continue;
        }
        // Dropped in every [daemon] section, not just the first: the last value read counts, so
        // one left behind would undo the new line.
        if (daemon && isWaylandEnableLine(line)) continue;
        out.append(line).push_back('\n');
    }
    if (!done) {
        // A blank line parts the new section from what was there; an empty text gets none.
        if (!lines.empty()) out += "\n";
        out += "[daemon]\nWaylandEnable=false\n";
    }
    return out;
}

}  // namespace tolvane::GdmLoginScreen
