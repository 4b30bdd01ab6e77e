#pragma once
// The watchdog's view of the program folder on disk (Platform/ProgramFolder.h):
// whether it is there with the app's program, a cheap fingerprint of its whole
// contents that changes while files are still being copied in (a package
// upgrade replacing them), and whether its code checks out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/Status.h"

namespace tolvane {

namespace platform {
class CodeSignature;
}

// Two equal fingerprints at two looks mean that the copy has stopped changing.
struct FolderFingerprint {
    // Sum of the sizes of the counted entries below the folder.
    std::uint64_t bytes = 0;
    // Number of counted entries below the folder (files, folders and
    // links alike).
    std::int64_t files = 0;
    // The latest modification time among the folder itself and all counted
    // entries, exact to the nanosecond.
    std::chrono::system_clock::time_point newest{};

    bool operator==(const FolderFingerprint&) const = default;
};

class FolderState {
public:
    enum class Kind {
        present,       // the folder and the app's program are there
        missing,       // there is no folder at the path
        noExecutable,  // the folder is there, the program is not (or may not run)
    };

    static FolderState present(FolderFingerprint fingerprint) { return {Kind::present, fingerprint}; }
    static FolderState missing() { return {Kind::missing, {}}; }
    static FolderState noExecutable() { return {Kind::noExecutable, {}}; }

    Kind kind() const { return kind_; }
    // The fingerprint of a present folder; nothing otherwise.
    std::optional<FolderFingerprint> fingerprint() const {
        return kind_ == Kind::present ? std::optional(fingerprint_) : std::nullopt;
    }

    bool operator==(const FolderState&) const = default;

private:
    FolderState(Kind kind, FolderFingerprint fingerprint) : kind_(kind), fingerprint_(fingerprint) {}
    Kind kind_;
    FolderFingerprint fingerprint_;
};

// Stateless checks; none of them fails: what cannot be read counts as absent.
class FolderInspector {
public:
    FolderInspector() = delete;

    // `missing` when there is no folder at `folder` (a link to one is
    // followed); `noExecutable` when "<executable>" in it is not a file the
    // user may execute; otherwise `present` with the fingerprint of the whole
    // folder.
    static FolderState state(const std::filesystem::path& folder, const std::string& executable);

    // Walks the whole folder without following links. An entry that cannot
    // be examined adds nothing; a folder that cannot be opened is counted but
    // not descended into. The folder itself is not counted; its modification
    // time starts `newest` (the earliest time there is when it has none).
    static FolderFingerprint fingerprint(const std::filesystem::path& folder);

    // Ok when the folder's code checks out, else the status that says why not.
    static common::Status checkSignature(const std::filesystem::path& folder,
                                         const platform::CodeSignature& signatures);
};

}  // namespace tolvane
