#pragma once
// The host's small persistent memory in the state folder: its own unique
// identifier ("uniqueid") and the list of paired clients ("paired.json").
// Clients are recognised by their certificate fingerprint (X509::fingerprint).
//
// "paired.json" is a JSON array of objects with the keys "uniqueID",
// "certFingerprint", "pairedAt" (2025-01-31T08:15:00Z: UTC, whole seconds)
// and "name" (only when there is one). One invalid element makes the whole
// file invalid; such a file is kept aside as "<file>.unreadable".
//
// The list is read once, at construction. In memory it stays authoritative:
// when a save fails the change still holds, and the next successful save
// writes the whole list. A read-only state (the login-window host) never
// creates or writes anything.
//
// Thread-safe. Locks: `saveLock_` then `lock_`, never the reverse; neither is
// held while onPairedChange runs, and `lock_` never while writing or logging.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostCore/Core/HostError.h"
#include "common/Clock.h"
#include "common/Status.h"

namespace tolvane {

class HostProblems;

class HostState {
public:
    struct PairedClient {
        // What the client sent as its "uniqueid" while pairing; any form.
        std::string uniqueID;
        // 64 lower-case hex characters.
        std::string certFingerprint;
        common::WallTime pairedAt;
        std::optional<std::string> name;

        bool operator==(const PairedClient&) const = default;
    };

    // `directory`: the state folder (none: Brand::stateDirectory()), created
    // 0700 unless read-only. `pairedFile`: the paired list (none: "paired.json"
    // in the folder). Throws std::filesystem::filesystem_error when the folder
    // cannot be made, when a read-only state has no usable "uniqueid", or when
    // a new "uniqueid" cannot be written.
    HostState(std::optional<std::filesystem::path> directory, std::optional<std::filesystem::path> pairedFile,
              bool readOnly, HostProblems& problems, const common::Clock& clock = common::systemClock());

    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& uniqueID() const { return uniqueID_; }
    bool readOnly() const { return readOnly_; }

    // Exact, case-sensitive comparison with the stored fingerprints.
    bool isPaired(std::string_view fingerprint) const;
    // The name of the first entry with this fingerprint, if it has one.
    std::optional<std::string> name(std::string_view fingerprint) const;
    bool isPairedUniqueID(std::string_view uniqueID) const;
    std::size_t pairedCount() const;
    // A copy of the list, in the order the clients were added.
    std::vector<PairedClient> pairedClients() const;

    // Replaces any entry with this fingerprint by a new one at the end
    // (pairedAt now), then saves.
    void addPaired(const std::string& uniqueID, const std::string& fingerprint, std::optional<std::string> name);
    // Removes every entry with this uniqueID, then saves (also when none had it).
    void removePaired(std::string_view uniqueID);
    void removeAllPaired();

    // The outcome of the last save: none after a successful one or before any.
    std::optional<HostError> lastSaveError() const;

    // `changed` is called after every change of the list, on the changing
    // thread, outside the locks; also when the save failed and in read-only
    // mode. Set once while the engine is built, before other threads use the
    // state; read without a lock.
    void setOnPairedChange(std::function<void()> changed) { onPairedChange_ = std::move(changed); }
    const std::function<void()>& onPairedChange() const { return onPairedChange_; }

    // Encodes `clients` and writes them to `file` atomically with mode 0600.
    // A failure is HostError::saveFailed's status.
    static common::Status write(const std::vector<PairedClient>& clients, const std::filesystem::path& file);

    // The JSON text of a list, as write() stores it.
    static std::string encode(const std::vector<PairedClient>& clients);
    // The list a JSON text holds; nothing when it is not a valid list.
    static std::optional<std::vector<PairedClient>> decode(std::string_view json);

private:
    void save();
    static std::vector<PairedClient> loadPaired(const std::filesystem::path& file, bool readOnly,
                                                HostProblems& problems);

    std::filesystem::path directory_;
    std::string uniqueID_;
    std::filesystem::path pairedFile_;
    mutable std::mutex lock_;
    std::function<void()> onPairedChange_;
    std::vector<PairedClient> paired_;
    HostProblems& problems_;
    bool readOnly_;
    std::optional<HostError> saveError_;
    std::mutex saveLock_;
    const common::Clock& clock_;
};

}  // namespace tolvane
