#pragma once
// CodeSignature on Linux. Linux has no signed application folders, so the
// check asks what can be known here: whether the folder is complete and
// whether anyone but the user (or root) could have changed it. It passes when
//   - the folder exists (a link to it is followed);
//   - "Contents/Info.plist" reads as a property list that names a main
//     executable, and "Contents/MacOS/<that name>" is a regular file with an
//     execute permission bit;
//   - the folder and every entry below it (links are not followed) belong to
//     root or to the effective user, and none but links is writable by others;
//   - every symbolic link below it points to a place inside the folder.
// The status codes are errno values:
//   ENOENT   the folder, its information file or its main executable is missing
//   ENOTDIR  the path is not a folder
//   EBADMSG  the information file does not read or names no executable
//   ENOEXEC  the main executable is not a regular file with execute permission
//   EPERM    an entry belongs to another user or others may write to it
//   EXDEV    a symbolic link leads out of the folder
//   other    an entry could not be examined (the errno of that failure)

#include "Platform/CodeSignature.h"

namespace tolvane::platform {

class LinuxCodeSignature final : public CodeSignature {
public:
    std::optional<std::int32_t> signatureProblem(const std::filesystem::path& bundle) const override;
};

}  // namespace tolvane::platform
