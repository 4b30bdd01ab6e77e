/*
 * Maps an autostart item to a desktop file and writes, removes or compares that file. Each
 * operation on an item first asks entryFile for the path, so an unfit name is refused before the
 * disk is touched. registerItem and startsThisCopy both build their text with entryText, so an
 * entry counts as this copy's exactly when it equals what would be written now. Registering and
 * removing return the reason for a failure as text, and an empty optional means success.
 */
#include "Platform/linux/LinuxAutostart.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Platform/ProgramFolder.h"
#include "common/Files.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

// The name becomes part of a file name, so '/' must not pass, and refusing a leading '.' also
// rules out "..". "a.b-1" passes, while "a/b" and "a_b" do not.
bool isIdentifier(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

LinuxAutostart::LinuxAutostart(std::optional<fs::path> programFolder, std::optional<fs::path> autostart)
    : programFolder_(std::move(programFolder)),
      autostart_(autostart ? *autostart : common::xdgFolder("XDG_CONFIG_HOME", ".config") / "autostart") {}

std::optional<fs::path> LinuxAutostart::entryFile(const Item& item) const {
    if (!isIdentifier(item.name)) return std::nullopt;
    // The agent's name says it is the watchdog; the app's is the bare identifier.
    if ((item.kind == Kind::agent) != item.name.ends_with(".watchdog")) return std::nullopt;
    // The suffix is appended, since replace_extension would drop the name's own last part:
    // "a.watchdog" must become "a.watchdog.desktop", not "a.desktop".
    return autostart_ / (item.name + ".desktop");
}

std::string LinuxAutostart::execValue(const fs::path& program) {
    // Quoting of the Exec key: the argument in double quotes with '"', '`',
    // '$' and '\' escaped by a backslash; then the string value's own
    // escaping doubles every backslash. '%' starts a field code and is doubled.
    std::string quoted = "\"";
    // The path /x/$H leaves this loop as "/x/\$H and the second loop makes it "/x/\\$H. A
    // backslash in the path is doubled twice and ends up as four.
    for (const char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

Autostart::Status LinuxAutostart::status(const Item& item) const {
    const auto file = entryFile(item);
    if (!file) return Status::notFound;
    std::error_code ec;
    // With `ec` passed, a failed lookup doesn't throw but counts as no file, hence notRegistered.
    // notFound is kept for names that can't be an entry at all.
    return fs::is_regular_file(*file, ec) ? Status::enabled : Status::notRegistered;
}

std::optional<std::string> LinuxAutostart::entryText(const Item& item, std::string& why) const {
    if (!programFolder_) {
        why = "the app does not run from its program folder";
        return std::nullopt;
    }
    const fs::path program = ProgramFolder::file(
        *programFolder_, item.kind == Kind::agent ? ProgramFolder::watchdogProgram : ProgramFolder::appProgram);
    const std::string path = program.string();
    // A desktop file is read line by line, so a line break in the path would end the Exec key
    // early and start a line of its own.
    if (path.find_first_of("\n\r") != std::string::npos) {
        why = "the program path holds a line break: " + path;
        return std::nullopt;
    }
    return "[Desktop Entry]\nType=Application\nName=" + std::string("Korvel") +
           (item.kind == Kind::agent ? " watchdog" : "") + "\nExec=" + execValue(program) +
           "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> LinuxAutostart::registerItem(const Item& item) {
    const auto file = entryFile(item);
    if (!file) return "not the name of an autostart entry: " + item.name;
    std::string why;
    const auto text = entryText(item, why);
    if (!text) return why;
    // An entry that is already current is left untouched; a missing one never equals the text and
    // goes on to be written.
    if (common::readTextFile(*file, 64u << 10) == *text) return std::nullopt;
    std::error_code ec;
    fs::create_directories(autostart_, ec);
    if (ec) return "couldn't create " + autostart_.string() + ": " + ec.message();
    if (!common::writeFileAtomically(*file, common::view(*text), 0644)) {
        return "couldn't write " + file->string() + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

std::optional<std::string> LinuxAutostart::unregisterItem(const Item& item) {
    const auto file = entryFile(item);
    if (!file) return "not the name of an autostart entry: " + item.name;
    std::error_code ec;
    // remove reports an absent file by its return value, not through `ec`, so only real failures
    // reach the message.
    fs::remove(*file, ec);
    if (ec) return "couldn't remove " + file->string() + ": " + ec.message();
    return std::nullopt;
}

bool LinuxAutostart::startsThisCopy(const Item& item) const {
    const auto file = entryFile(item);
    std::string why;
    const auto text = entryText(item, why);
    // `file` and `text` are tested before they are dereferenced, so a bad name or a missing
    // program folder gives false.
    return file && text && common::readTextFile(*file, 64u << 10) == *text;
}

void LinuxAutostart::openSettings() {
    // Linux desktops list autostart entries in their own tools; there is no
    // common address to open. Linux never reports requires-approval, so the
    // app does not come here.
    Log::info("app", "the programs started at login are the entries in " + autostart_.string());
}

}  // namespace tolvane::platform
