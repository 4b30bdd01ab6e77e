#include "Platform/linux/LinuxAutostart.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/Log.h"
#include "common/Files.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view agentSuffix = ".watchdog.plist";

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

LinuxAutostart::LinuxAutostart(std::optional<fs::path> bundle, std::optional<fs::path> autostart)
    : bundle_(std::move(bundle)),
      autostart_(autostart ? *autostart : common::xdgFolder("XDG_CONFIG_HOME", ".config") / "autostart") {}

std::optional<fs::path> LinuxAutostart::entryFile(const Item& item) const {
    std::string name = item.name;
    if (item.kind == Kind::agent) {
        if (!name.ends_with(agentSuffix)) return std::nullopt;
        name.resize(name.size() - agentSuffix.size());
        name += ".watchdog";
    }
    if (!isIdentifier(name)) return std::nullopt;
    return autostart_ / (name + ".desktop");
}

std::string LinuxAutostart::execValue(const fs::path& program) {
    // Quoting of the Exec key: the argument in double quotes with '"', '`',
    // '$' and '\' escaped by a backslash; then the string value's own
    // escaping doubles every backslash. '%' starts a field code and is doubled.
    std::string quoted = "\"";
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
    return fs::is_regular_file(*file, ec) ? Status::enabled : Status::notRegistered;
}

std::optional<std::string> LinuxAutostart::registerItem(const Item& item) {
    const auto file = entryFile(item);
    if (!file) return "not a login item name: " + item.name;
    if (!bundle_) return std::string("the app does not run from its application folder");
    const fs::path program =
        *bundle_ / "Contents" / "MacOS" / (item.kind == Kind::agent ? "TolvaneWatchdog" : "Tolvane");
    const std::string path = program.string();
    if (path.find_first_of("\n\r") != std::string::npos) return "the program path holds a line break: " + path;
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string("Korvel") +
                             (item.kind == Kind::agent ? " watchdog" : "") + "\nExec=" + execValue(program) +
                             "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    std::error_code ec;
    fs::create_directories(autostart_, ec);
    if (ec) return "couldn't create " + autostart_.string() + ": " + ec.message();
    if (!common::writeFileAtomically(*file, common::view(text), 0644)) {
        return "couldn't write " + file->string() + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

std::optional<std::string> LinuxAutostart::unregisterItem(const Item& item) {
    const auto file = entryFile(item);
    if (!file) return "not a login item name: " + item.name;
    std::error_code ec;
    fs::remove(*file, ec);
    if (ec) return "couldn't remove " + file->string() + ": " + ec.message();
    return std::nullopt;
}

std::optional<fs::path> LinuxAutostart::bundleOf(const fs::path& executable) {
    const fs::path macos = executable.parent_path();
    const fs::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    return contents.parent_path();
}

void LinuxAutostart::openSettings() {
    // Linux desktops list autostart entries in their own tools; there is no
    // common address to open. Linux never reports requires-approval, so the
    // app does not come here.
    Log::info("app", "login items are the files in " + autostart_.string());
}

}  // namespace tolvane::platform
