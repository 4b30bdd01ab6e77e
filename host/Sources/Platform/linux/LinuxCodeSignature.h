#pragma once
// CodeSignature on Linux: the program folder (Platform/ProgramFolder.h)
// carries a manifest of its files, signed by the package build, and the check
// compares the folder with it. It passes when
//   - the folder exists (a link to it is followed);
//   - its "app-release" reads and names a main program (PROGRAM), and that
//     program beside it is a regular file with an execute permission bit;
//   - the manifest "SHA256SUMS" carries a valid Ed25519 signature
//     ("SHA256SUMS.sig", the 64 raw bytes) by the key this check was given;
//   - the folder and every entry below it (links are not followed) belong to
//     root or to the effective user, none but links is writable by its group
//     or others, and none carries the set-user-ID or set-group-ID bit; when
//     the folder was installed by the package (the dpkg database of the root
//     it lies in lists it as a file of `packageName`) every entry belongs to
//     root;
//   - every folder above it, up to "/", belongs to root or to the effective
//     user and is not writable by its group or others unless it is sticky
//     (as /tmp is: there no one may move what is not theirs);
//   - every symbolic link below it points to a place inside the folder;
//   - every regular file below it (the two manifest files aside) is listed in
//     the manifest with its SHA-256, and every file the manifest lists is
//     there: nothing changed, added or missing;
//   - for a package install, `dpkg --verify <packageName>` in that root
//     reports nothing but changed configuration files (which are the
//     administrator's to edit).
//
// The manifest is sha256sum's own output, so `sha256sum -c` reads it too: one
// line per regular file, "<64 lower-case hex digits>  <path in the folder>",
// sorted by path in byte order, no other entries. Paths are plain relative
// paths (no "." or ".." component, no backslash).
//
// A failure's message names what is wrong; its systemError() is an errno:
//   ENOENT        the folder, its app-release, its main program or a file
//                 the manifest lists is missing
//   ENOTDIR       the path is not a folder
//   EBADMSG       the app-release does not read or names no main program,
//                 or the manifest (validly signed) does not read
//   ENOEXEC       the main program is not a regular file with execute permission
//   EPERM         an entry or a folder above it has the wrong owner or others
//                 may write to it, or an entry is set-ID
//   EXDEV         a symbolic link leads out of the folder
//   ENOKEY        no manifest key: this build was not given one, so nothing
//                 checks out
//   ENODATA       the manifest or its signature is missing
//   EKEYREJECTED  the manifest's signature does not verify with the key
//   EEXIST        an entry is there that the manifest does not list
//   EILSEQ        a file's contents differ from the manifest's SHA-256
//   EUCLEAN       dpkg --verify reported a change, or could not be run
//   other         an entry could not be examined (the errno of that failure)

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CodeSignature.h"
#include "common/Process.h"

namespace tolvane::platform {

class LinuxCodeSignature final : public CodeSignature {
public:
    static constexpr const char* packageName = "korvel";

    struct Options {
        // The raw 32-byte Ed25519 public key; empty when none was built in.
        std::vector<std::uint8_t> manifestKey;
        // Runs dpkg (argv[0] is "dpkg"); default: the real one, 60 s at most.
        std::function<common::ProcessResult(const std::vector<std::string>& argv)> runDpkg;
        // The user whose own entries pass beside root's outside a package
        // install; default: the effective user.
        std::optional<unsigned> user;
    };
    // No key: every check fails with ENOKEY.
    LinuxCodeSignature() = default;
    explicit LinuxCodeSignature(Options options) : options_(std::move(options)) {}
    // The key as the build gives it (Base64 of the raw key); empty or
    // malformed text counts as no key.
    static LinuxCodeSignature withKey(std::string_view base64Key);

    bool hasKey() const { return options_.manifestKey.size() == 32; }

    // The manifest's files and their SHA-256, as the lines above give them;
    // nothing when a line is malformed, a path is not plain or the paths are
    // not sorted without repeats.
    using Digest = std::array<std::uint8_t, 32>;
    static std::optional<std::map<std::string, Digest>> parseManifest(std::string_view text);
    common::Status checkSignature(const std::filesystem::path& folder) const override;

private:
    Options options_;
};

}  // namespace tolvane::platform
