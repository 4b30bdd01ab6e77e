#include "Platform/ProgramFolder.h"

#include "common/PropertyList.h"

namespace tolvane::platform {

std::filesystem::path ProgramFolder::infoFile(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Info.plist";
}

std::filesystem::path ProgramFolder::executableFolder(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "MacOS";
}

bool ProgramFolder::isFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<ProgramFolder::Info> ProgramFolder::readInfo(const std::filesystem::path& bundle) {
    const auto list = common::PropertyList::read(infoFile(bundle));
    if (!list) return std::nullopt;
    Info info;
    info.identifier = list->text("CFBundleIdentifier");
    if (auto exe = list->text("CFBundleExecutable"); exe && isFileName(*exe)) info.executable = std::move(exe);
    return info;
}

}  // namespace tolvane::platform
