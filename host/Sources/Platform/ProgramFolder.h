#pragma once
// The application folder on Linux keeps the layout of the Mac's app bundle,
// so that the paths the programs use hold on both systems:
//   <folder>/Contents/Info.plist        XML property list; names the bundle
//                                       identifier ("CFBundleIdentifier") and
//                                       the main executable ("CFBundleExecutable")
//   <folder>/Contents/MacOS/<executable> the programs (Tolvane, TolvaneWatchdog,
//                                       roamwise-agent)
// These helpers read that layout for the Linux backends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

struct ProgramFolder {
    // "Contents/Info.plist" in `bundle`.
    static std::filesystem::path infoFile(const std::filesystem::path& bundle);
    // "Contents/MacOS" in `bundle`.
    static std::filesystem::path executableFolder(const std::filesystem::path& bundle);

    struct Info {
        std::optional<std::string> identifier;
        // The main executable's file name; nothing when the information file
        // names none or names something that is not a plain file name.
        std::optional<std::string> executable;
    };
    // The information file's two entries; nothing when it cannot be read.
    static std::optional<Info> readInfo(const std::filesystem::path& bundle);

    // A plain file name: not empty, not "." or "..", without '/' or NUL.
    static bool isFileName(std::string_view name);
};

}  // namespace tolvane::platform
