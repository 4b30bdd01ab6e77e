/*
 * Finds its way around a macOS application bundle: where its property list and executables lie,
 * and which identifier and executable name the list gives.
 */
#include "Platform/linux/LinuxAppBundle.h"

#include "common/PropertyList.h"

namespace tolvane::platform {

std::filesystem::path LinuxAppBundle::infoFile(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Info.plist";
}

std::filesystem::path LinuxAppBundle::executableFolder(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "MacOS";
}

// Accepts a single path component only, so that joining it to a folder can't lead out of that
// folder.
bool LinuxAppBundle::isFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<LinuxAppBundle::Info> LinuxAppBundle::readInfo(const std::filesystem::path& bundle) {
    const auto list = common::PropertyList::read(infoFile(bundle));
    if (!list) return std::nullopt;
    Info info;
    info.identifier = list->text("CFBundleIdentifier");
    // An unusable name leaves executable unset, but the identifier is still returned.
    if (auto exe = list->text("CFBundleExecutable"); exe && isFileName(*exe)) info.executable = std::move(exe);
    return info;
}

}  // namespace tolvane::platform
