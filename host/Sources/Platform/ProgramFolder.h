#pragma once
// The folder the programs lie in, with the files they read beside them. The
// package installs it as /usr/lib/korvel; the build lays it out the same way
// in build/<preset>/lib/korvel (the KorvelApp target), so a program finds
// what lies beside it alike in both:
//   Tolvane, TolvaneWatchdog, TolvaneAdmin, roamwise-agent
//                     the programs (TolvaneAdmin: the administrator helper
//                     pkexec runs as root)
//   app-release       what the folder holds, in os-release syntax
//                     (KEY=value lines, values optionally quoted, '#'
//                     comments): ID the app's identifier, NAME, VERSION_ID,
//                     PROGRAM the main program's file name
//   THIRD_PARTY.md    the notices of the third-party code in the programs
//   SHA256SUMS, SHA256SUMS.sig
//                     the signed manifest of every other file (the package
//                     build writes them; Platform/linux/LinuxCodeSignature.h)
// A program runs from a program folder when an app-release that names an ID
// lies beside it; a program built alone (build/<preset>/bin) does not.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

struct ProgramFolder {
    static constexpr const char* releaseFile = "app-release";
    static constexpr const char* noticesFile = "THIRD_PARTY.md";
    static constexpr const char* manifestFile = "SHA256SUMS";
    static constexpr const char* signatureFile = "SHA256SUMS.sig";
    static constexpr const char* appProgram = "Tolvane";
    static constexpr const char* watchdogProgram = "TolvaneWatchdog";
    static constexpr const char* agentProgram = "roamwise-agent";

    // The folder `program` lies in.
    static std::filesystem::path of(const std::filesystem::path& program);
    // The file `name` of `folder` (a program or one of the files above).
    static std::filesystem::path file(const std::filesystem::path& folder, std::string_view name);

    struct Release {
        // The app's identifier: letters, digits, '-' and '.' only, else none.
        std::optional<std::string> identifier;
        std::optional<std::string> name;
        std::optional<std::string> version;
        // The main program's file name; none when the file names none or
        // names something that is not a plain file name.
        std::optional<std::string> program;
    };
    // The folder's app-release; nothing when it cannot be read.
    static std::optional<Release> readRelease(const std::filesystem::path& folder);
    // The same, from the file's text; nothing for text that is not
    // os-release syntax.
    static std::optional<Release> parseRelease(std::string_view text);
    // The folder `program` runs from, when it lies in one (an app-release
    // that names an identifier beside it).
    static std::optional<std::filesystem::path> around(const std::filesystem::path& program);

    // A plain file name: not empty, not "." or "..", without '/' or NUL.
    static bool isFileName(std::string_view name);
    // An identifier: not empty, letters, digits, '-' and '.' only.
    static bool isIdentifier(std::string_view id);
};

}  // namespace tolvane::platform
